#pragma once
// Hand-off of long work: the line a companion says when its turn moves the rest of the work
// to a background task, and the hand-off itself. The turn loop decides when; these helpers
// write or pick the line, start the side turn that continues the work, and put what the
// person said meanwhile back in line.
//
// Thread safety: the helpers hold no state; the stores and registries they touch keep their
// own locks, taken for one read or write each.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/background/run_origins.h"
#include "app/chat/parallel_turns.h"
#include "app/chat/ports.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/providers/providers.h"

namespace qv::providers {
struct ProviderIo;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct Chat;
struct ChatApp;

// The extra instructions of a step line; both begin with a blank.
inline constexpr std::string_view kLongRouteInstruction =
    " This work will take a few minutes and runs while the person keeps chatting: in one or two short sentences say "
    "what you will look into and that the result comes here in a few minutes.";
inline constexpr std::string_view kGrewLongInstruction =
    " This work is taking longer than a quick answer: in one or two short sentences say what is left to do and that "
    "it will take a few more minutes. The result is posted in this chat when it is done.";

// Given once to a turn that has run a while, so its next answer can say what is left.
inline constexpr std::string_view kHandoffPointReminder =
    "This request is taking several steps and the person is still waiting. If only one quick step is left, finish "
    "now. Otherwise, in this response write one or two short sentences to the person, in their language, saying "
    "specifically what is left (name the places, items or files) and that it will take a few more minutes, then make "
    "your next tool call. Do not say you are on it, do not repeat a line you already said, and do not give partial "
    "results. The rest of the work then continues in the background and its result is posted here on its own.";

// The round and the time after which a turn is reminded that it may hand off.
inline constexpr std::uint64_t kHandoffPointRound = 2;
inline constexpr std::chrono::seconds kHandoffPointAfter{15};

// Asks the model for one line; the answer, or the failure's sentence.
using LineAsker = std::function<Task<Result<std::string>>(std::string system, std::string user)>;

// The asker of `write_step_line` on the turn's engine: purpose "acknowledgment", 25 seconds,
// at most 200 output tokens.
LineAsker step_line_asker(providers::ProviderIo& io, providers::ResolvedEngine engine);

// The system and user texts of a step line.
std::string step_line_system(std::string_view instruction);
std::string step_line_user(std::string_view request, std::string_view excerpt, const std::vector<std::string>& running);

// One line for the person while the work goes on: asked twice at most, cleaned; none when
// no usable line came back.
Task<std::optional<std::string>> write_step_line(const LineAsker& ask, std::string request, std::string excerpt,
                                                 std::vector<std::string> running, std::string_view instruction);

// The line for work that goes to the background: the model's offered line when it is one
// clean line; an empty text when the person already heard a first line in this turn and the
// work is not yet running long; otherwise a written step line, or none.
Task<std::optional<std::string>> background_work_line(const LineAsker& ask, Chat& chat, std::string thread_key,
                                                      std::string request, std::vector<std::string> running,
                                                      std::string offered, bool running_long);

// The trimmed "acknowledgment" of a call whose result says it scheduled background work.
std::optional<std::string> scheduled_line(const Json& arguments, std::string_view result);

// Gathers the lines of one turn: the new one joins the held one after a line feed.
void append_line(std::optional<std::string>& held, std::optional<std::string> line);

// What a turn hands over when it moves its work to the background.
struct HandOff {
  std::string thread_key;
  std::string run_id;
  std::string companion_id;
  std::string latest_user_text;  // the person's request
  std::string task_text;         // what the task works on
  std::string line;              // the turn's reply: what it told the person; may be empty
  std::vector<std::string> steered;  // what the person said meanwhile
  std::vector<std::string> notes;
  std::string recent_output;     // what the turn's tools returned so far
  // Where the task reports when the registry of threads holds no record of the thread (a
  // messaging-channel turn's chat); none: the conversation.
  std::optional<background::RunOrigin> origin;
};

// The chat of a messaging-channel thread key ("{companion}:{provider}:channel:{connection
// id}:{chat key}") as the origin a handed-off task reports to; none for any other key.
std::optional<background::RunOrigin> channel_origin_of(std::string_view thread_key, std::string_view title);

// The instruction a side turn's work begins with, by what the handing turn spoke for (none:
// a plain chat). Each begins with two line feeds.
std::string_view hand_off_wording(std::optional<SpeakerKind> speaker);

// The first steps of a hand-off, read from the thread: what the person heard, and the side
// turn that continues the work.
struct HandOffStart {
  // The first line already said when there is one, else the reply.
  std::string announcement;
  bool said_before = false;  // the announcement is that first line
  std::optional<ThreadSpeaker> speaker;
  SideTaskRequest side;
};

// The announcement is the thread's first line already said, else the reply (trimmed, dashes
// replaced) when it has 1 to 500 characters; none otherwise: no hand-off, the turn goes on
// inline. With an announcement, the quick lines waiting on the thread's live state are
// released, and the side turn gets the wording of its speaker followed by the conversation
// before the request (a plain or paired chat's, "for context only") and what the tools
// returned so far. Reads the thread: store work.
std::optional<HandOffStart> begin_hand_off(Chat& chat, const ThreadSpeakers* speakers, const HandOff& hand_off);

// The rest once the side turn runs as `task`: an announcement that came from the reply joins
// the thread as the turn's assistant message stamped with the task, the thread's history is
// announced, and what the person said meanwhile goes back in line as one internal queued turn
// for `background` to run. Gives the turn's final reply: the announcement, with "\nTo:
// user\nStatus: partial" after it for a group. Store work.
std::string end_hand_off(Chat& chat, ipc::EventSink* events, const BackgroundHandOff* background,
                         const HandOff& hand_off, const HandOffStart& start, const background::BackgroundTask& task);

// A turn whose work went to the background: the task, and the turn's reply.
struct HandedOff {
  std::string task_id;
  std::string reply;  // the announcement, the quiet marker, or a group's reply with its directives
  std::string note() const;
};

// Runs once a side turn started, with its task id, before the announcement joins the thread.
using HandOffSettle = std::function<Task<void>(const std::string& task_id)>;

// Hands a turn's work over; none when no hand-off took place.
using HandOffRunner = std::function<Task<std::optional<HandedOff>>(const HandOff&)>;

// The hand-off of a messaging-channel turn's work, with what the model's `subagent` call
// asked for (null: no call). Only a channel turn hands off here. The task works on the
// call's "prompt" when it is not blank (trimmed), else on the person's request; the person
// hears the call's "acknowledgment" when it is one clean line, else a step line written for
// work that has run a while. `turn` carries the rest of the hand-off; its task text and line
// are set here. None when no hand-off was tried (not a channel turn, or no line); else what
// `hand_off` gave, an error when it handed nothing off.
Task<std::optional<Result<HandedOff>>> hand_off_channel_turn(const LineAsker& ask, Chat& chat, bool channel_turn,
                                                             HandOff turn, Json subagent_arguments,
                                                             HandOffRunner hand_off);

}  // namespace qv::chat
