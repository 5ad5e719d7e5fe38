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
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/async/runtime.h"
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

}  // namespace qv::chat
