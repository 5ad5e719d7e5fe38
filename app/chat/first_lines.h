#pragma once
// First lines before long work: the line a companion says before its tools run, stored in
// the chat thread as an acknowledgment, and the runs that may still receive one.
//
// A line that a model call writes late is stored only while its run is still going: the
// turn loop adds a run's id when the run starts and removes it when the run ends, so a
// line that arrives after the turn's own answer is dropped.
//
// Thread safety: `StartedRuns` keeps its set under its own lock, taken only inside one call.

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/async/runtime.h"
#include "app/chat/handoff.h"
#include "app/core/json.h"
#include "app/core/thread_annotations.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct Chat;

class StartedRuns {
 public:
  void add(std::string_view run_id);
  void remove(std::string_view run_id);
  bool contains(std::string_view run_id) const;

 private:
  mutable std::mutex mu_;
  std::set<std::string, std::less<>> runs_ GUARDED_BY(mu_);
};

// The process's runs that are going now.
StartedRuns& started_runs();

// The first line already said in a channel thread's current turn, by thread key: a later
// hand-off of the same turn says nothing new. A channel turn clears its thread's entry when
// it starts.
class FirstLinesSent {
 public:
  std::optional<std::string> find(std::string_view thread_key) const;
  void put(std::string_view thread_key, std::string line);
  void remove(std::string_view thread_key);

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::string, std::less<>> lines_ GUARDED_BY(mu_);
};

FirstLinesSent& first_lines_sent();

// Stores the line in the thread as an assistant message marked `quonvelli_ack` (and
// `quonvelli_ack_after` when given) with the run id.
void append_ack_after_message(Chat& chat, std::string_view thread_key, std::string_view line, std::string_view run_id,
                              const std::optional<std::string>& ack_after);

// The chat thread's first line: the live state's `first_line`, the stored message and
// `chat-history-changed`.
void save_first_line(Chat& chat, ipc::EventSink* events, std::string_view thread_key, std::string_view run_id,
                     std::string_view line);

// Asks `write` for the line; stores it only while the run is still going, else logs that it
// came after the turn's own answer and drops it.
Task<void> write_late_first_line(Chat& chat, ipc::EventSink* events, std::string thread_key, std::string run_id,
                                 std::function<Task<std::optional<std::string>>()> write);

// The content text of the thread's latest user message that is not blank, untrimmed; empty
// when there is none.
std::string last_user_message_text(Chat& chat, std::string_view thread_key);

// What `say_first_line` did: whether the line was said now, and the task that writes one
// when the model offered none (the caller starts it detached; it stores its line only
// while the run goes).
struct FirstLineStart {
  bool said = false;
  std::optional<Task<void>> late;
};

// The first line of a chat turn before its tools run, once per turn: nothing when the
// thread's live state holds a line already; the candidate when it is one clean line;
// otherwise a line written with the latest request, the recent requests and `running`.
FirstLineStart say_first_line(Chat& chat, ipc::EventSink* events, LineAsker ask, std::string thread_key,
                              std::string run_id, std::string_view candidate, std::vector<std::string> running);

// Says a room turn's first line in its room, as the companion's room message.
using RoomLinePoster = std::function<void(const std::string& line)>;

// The first line of a room turn before its tools run, said through `post`: the candidate
// when it is one clean line; otherwise a line written with the latest request, the recent
// requests and `running`, posted only while the run goes.
FirstLineStart say_room_first_line(Chat& chat, LineAsker ask, std::string thread_key, std::string run_id,
                                   std::string_view candidate, std::vector<std::string> running,
                                   RoomLinePoster post);

}  // namespace qv::chat
