#pragma once
// First lines before long work: the line a companion says before its tools run, stored in
// the chat thread as an acknowledgment, and the runs that may still receive one.
//
// A line that a model call writes late is stored only while its run is still going: the
// turn loop adds a run's id when the run starts and removes it when the run ends, so a
// line that arrives after the turn's own answer is dropped.
//
// In a messaging-channel chat the line is sent through the channel instead, at most once per
// channel turn: the line that the turn's model offers, or one written for it. A channel turn
// that may take work holds a line written when it starts; the line goes out as soon as the
// turn reaches its work without a line of its own, or once the turn has run 6 seconds, and
// is dropped when the turn ends first or a newer turn of the chat replaces it. The held line
// waits on its turn's wake signal and a timer, never by polling.
//
// What runs go, what each channel turn said and the held lines' waits are the program's
// `FirstLineRegistries`; the functions here take them, and the tasks they give keep them alive.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/async/time_source.h"
#include "app/chat/append.h"
#include "app/chat/channel_lines.h"
#include "app/chat/first_line_registries.h"
#include "app/chat/turn/handoff.h"
#include "app/core/json.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

class ChannelLines;

struct Chat;
struct ChatApp;

// Stores the line in the thread as an assistant message marked `quonvelli_ack` (and
// `quonvelli_ack_after` when given) with the run id.
void append_ack_after_message(Chat& chat, std::string_view thread_key, std::string_view line, std::string_view run_id,
                              const std::optional<std::string>& ack_after);

// The chat thread's first line: the live state's `first_line`, the stored message and
// `chat-history-changed`.
void save_first_line(Chat& chat, ipc::EventSink* events, std::string_view thread_key, std::string_view run_id,
                     std::string_view line);

// Asks `write` for the line; stores it only while the run is still going, else logs that it
// came after the turn's own answer and drops it. The store work runs on the runtime's
// blocking pool (null: in place).
Task<void> write_late_first_line(Chat& chat, ipc::EventSink* events, std::shared_ptr<FirstLineRegistries> registries,
                                 std::string thread_key, std::string run_id,
                                 std::function<Task<std::optional<std::string>>()> write, AsyncRuntime* runtime = nullptr);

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
FirstLineStart say_first_line(Chat& chat, ipc::EventSink* events, std::shared_ptr<FirstLineRegistries> registries, LineAsker ask,
                              std::string thread_key, std::string run_id, std::string_view candidate, std::vector<std::string> running,
                              AsyncRuntime* runtime = nullptr);

// Says a room turn's first line in its room, as the companion's room message.
using RoomLinePoster = std::function<void(const std::string& line)>;

// The first line of a room turn before its tools run, said through `post`: the candidate
// when it is one clean line; otherwise a line written with the latest request, the recent
// requests and `running`, posted only while the run goes.
FirstLineStart say_room_first_line(Chat& chat, std::shared_ptr<FirstLineRegistries> registries, LineAsker ask, std::string thread_key, std::string run_id,
                                   std::string_view candidate, std::vector<std::string> running,
                                   RoomLinePoster post);

// ---- channel chats ---------------------------------------------------------------------------

// A channel turn's first line is one of at most 500 characters (after trimming and the dash
// rule); the held line goes out once the turn has run this long.
inline constexpr std::size_t kChannelFirstLineChars = 500;
inline constexpr std::chrono::seconds kChannelFirstLineAfter{6};
// Added to the step-line instruction of the line a channel turn holds from its start.
inline constexpr std::string_view kNothingRunYetInstruction =
    " Nothing has run yet: say what you are about to do. If the message needs no work (small talk, thanks, a question "
    "you can answer from the conversation), reply with a single hyphen instead.";

using FirstLineWriter = std::function<Task<std::optional<std::string>>()>;

// Sends the line into the chat of the thread's running reply, unless the turn is over or
// the thread's current turn has sent its first line already; logs the outcome of the send.
// A failed send still counts as the turn's first line.
Task<void> deliver_channel_first_line(std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines,
                                      std::string thread_key, std::string line);

// Delivers `line`, or the one `write` gives when there is none.
Task<void> send_channel_first_line(std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines, std::string thread_key,
                                   std::optional<std::string> line, FirstLineWriter write);

// The held line of a channel turn that started at `started`: written by `write` at once,
// then kept until the turn wants it or has run 6 whole seconds, and dropped when the turn
// ended or a newer turn owns the thread's wait. Removes the turn's wait when it ends. `time`
// is the wait's clock; its sleeps must end early when their awaiting operation is cancelled.
Task<void> delayed_channel_first_line(std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines, std::string thread_key,
                                      ChannelFirstLineTicket ticket,
                                      std::chrono::steady_clock::time_point started, FirstLineWriter write,
                                      const TimeSource& time);

// The first line of a channel turn before its tools run: nothing when the turn has sent
// one; the candidate (trimmed, dashes replaced) when it has 1 to 500 characters; otherwise
// the turn's held line is wanted now, or, without one, a line is written with the latest
// request, the recent requests and `running` and sent.
FirstLineStart say_channel_first_line(Chat& chat, std::shared_ptr<FirstLineRegistries> registries, const ChannelLines* lines, LineAsker ask,
                                      std::string thread_key, std::string_view candidate,
                                      std::vector<std::string> running);

// Starts the held line of a channel turn of `companion_id` on `request`, the message not yet
// stored in the thread: enters the thread's wait in the registries of `app.turn` and starts the
// task on the app's runtime. Gives the turn's serial, for `ChannelFirstLineWaits::end` when the
// turn ends.
std::uint64_t start_channel_first_line(ChatApp& app, std::string thread_key, std::string_view companion_id,
                                       std::string request);

}  // namespace qv::chat
