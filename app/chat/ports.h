#pragma once
// The services the chat path takes from the areas that own them. Each is a small interface
// here; the owning module implements it and manages it (`manage<Port>`), and the chat module
// points `ChatCommandsState`'s slots at them once every module is installed (`need`), so a
// start without one fails with the port named. A `ChatApp` or `TurnServices` made by hand
// (tests, side turns) may leave a port null: the answer of each null is given at its slot.
//
// Thread safety: many turns call a port at once; an implementation guards its own state.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/chat/channel_lines.h"
#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
class StopSignal;
}  // namespace qv
namespace qv::ipc {
class EventSink;
}
namespace qv::background {
struct BackgroundTask;
}
namespace qv::companions {
struct AppConnection;
struct Companion;
}  // namespace qv::companions

namespace qv::chat {

struct SideTaskRequest;
struct TurnLesson;

// The shared memory beside a companion's turns.
class SharedMemoryTurns {
 public:
  virtual ~SharedMemoryTurns() = default;
  // The vector of the person's message from the local semantic model, or none (model off,
  // busy or slow).
  virtual Task<std::optional<std::vector<float>>> embed_query(AsyncRuntime& runtime, ipc::EventSink& events,
                                                              std::string text) const = 0;
  // The shared memories of the program's own project for a message, as the recall text; ""
  // when none may or should be offered.
  virtual Task<std::string> recall(AsyncRuntime& runtime, ipc::EventSink& events, std::string text) const = 0;
  // The consent revision now, which a turn notes when it starts; none while the store is closed.
  virtual std::optional<std::uint64_t> consent_revision() const = 0;
  // Hands a finished exchange (its conversation or thread, the person's text, the reply, the
  // revision noted at the start) to the capture, which runs on its own and drops it when the
  // consent moved on.
  virtual void observe(AsyncRuntime& runtime, ipc::EventSink& events, std::string session, std::string prompt,
                       std::string reply, std::uint64_t revision) const = 0;
  // Gives the companion's new memory excerpts their vectors, on its own.
  virtual void embed_excerpts(AsyncRuntime& runtime, ipc::EventSink& events, std::string companion_id) const = 0;
};

// Whether a message that arrives while the companion works belongs to that work.
class BusyRouter {
 public:
  virtual ~BusyRouter() = default;
  // "independent", "same_task", or none without an answer (or without a routing route).
  virtual Task<std::optional<std::string>> route(std::string running, std::string message) const = 0;
};

// The saved connections as the companion's "@app:" references read them.
class AppConnections {
 public:
  virtual ~AppConnections() = default;
  // The connections, or the sentence why they cannot be read.
  virtual Result<std::vector<companions::AppConnection>> for_companion(const companions::Companion& companion) const = 0;
};

// The companion's skills as a turn meets them.
class SkillTurns {
 public:
  virtual ~SkillTurns() = default;
  // The skills a message names with "@skill:": none, the block for the turn's context, or the
  // sentence that refuses the message.
  virtual Result<std::optional<std::string>> references(std::string_view text, std::string_view companion_id) const = 0;
  // Skill learning after a companion's turn: the lesson of the message and the background review.
  virtual void learn(TurnLesson lesson) const = 0;
};

// What follows a background task's end delivered into its conversation.
class TaskEnds {
 public:
  virtual ~TaskEnds() = default;
  virtual void ended(const background::BackgroundTask& task, std::string_view status) const = 0;
};

// The person sent a message: the runs companions start on their own count from zero again.
class PersonActs {
 public:
  virtual ~PersonActs() = default;
  virtual void acted() const = 0;
};

// The background tasks a turn handed over (written "scheduled" with its run id), and what the
// turn of a running task says it does.
class BackgroundAcknowledgment {
 public:
  virtual ~BackgroundAcknowledgment() = default;
  // They go ahead once the turn has answered.
  virtual void acknowledge(const std::string& run_id) const = 0;
  // They are abandoned when the turn was stopped.
  virtual void abandon(const std::string& run_id) const = 0;
  // The turn of background task `task_id` says what it goes on to do: while the task runs,
  // its progress entry shows `intent`. Reads the task store; call off the I/O threads.
  virtual void intent(const std::string& task_id, const std::string& intent) const = 0;
};

// What a long turn's hand-off needs of the background: the side turn that continues its
// work, and the turn queue's worker for what the person said meanwhile.
class BackgroundHandOff {
 public:
  virtual ~BackgroundHandOff() = default;
  // Starts the side turn of the turn on `thread_key` as a background task of its
  // conversation: the task as recorded, or why it could not start.
  virtual Result<background::BackgroundTask> start(std::string_view thread_key, const SideTaskRequest& side) const = 0;
  // Lets the queued-turn worker take what waits in the turn queue.
  virtual void run_queue() const = 0;
};

// Which a thread's running turn speaks for, as the registry of threads records it. The byte
// values are the registry's kinds.
enum class SpeakerKind : std::uint8_t { room = 0, group = 1, paired_chat = 2 };

// The registry's record of a thread whose turn speaks for a room, a group or a paired
// messaging chat.
struct ThreadSpeaker {
  SpeakerKind kind = SpeakerKind::room;
  std::string owner_id;  // the room, the group, or the chat's connection
  std::string run_id;    // the room's or group's run; empty for a chat
  std::string companion_id;
  std::string message_text;  // the message the turn answers
  std::optional<std::string> parent_id;  // the room message it answers under; the chat's key
};

// The registry of threads whose turns speak for a room, a group or a paired messaging chat.
class ThreadSpeakers {
 public:
  virtual ~ThreadSpeakers() = default;
  // A copy of the thread's record while its turn runs; none for any other thread.
  virtual std::optional<ThreadSpeaker> speaker(std::string_view thread_key) const = 0;
};

// The messages that reach a messaging-channel thread while its turn runs.
class ChannelFollowUps {
 public:
  virtual ~ChannelFollowUps() = default;
  // The messages about the running work that arrived while it ran (sequence number and text,
  // oldest first), taken so they count as answered by this turn.
  virtual std::vector<std::pair<std::uint64_t, std::string>> take(std::string_view thread_key) const = 0;
  // True while a message judged to be a new request waits.
  virtual bool new_request_waiting(std::string_view thread_key) const = 0;
  // True while a message about the running work waits, not yet taken.
  virtual bool follow_up_waiting(std::string_view thread_key) const = 0;
  // The signal raised when the next such message arrives.
  virtual std::shared_ptr<StopSignal> next_message(std::string_view thread_key) const = 0;
};

// The room of a room turn's thread, where its first line is said.
class RoomFirstLines {
 public:
  virtual ~RoomFirstLines() = default;
  // What says the first line of a room turn's thread in its room, as the companion's
  // message; empty for any other thread.
  virtual std::function<void(const std::string& line)> poster(std::string_view thread_key) const = 0;
};

// How a line that a channel turn says beside its reply reaches the chat.
class ChannelLines {
 public:
  virtual ~ChannelLines() = default;
  // The chat that the thread's channel reply turn answers while it runs; none once it
  // ended, and for any thread that is not a channel chat's.
  virtual std::optional<ChannelRoute> route(std::string_view thread_key) const = 0;
  // Sends one line into the chat; the failure's sentence when it could not.
  virtual Task<Result<void>> send(ChannelRoute route, std::string line) const = 0;
};

}  // namespace qv::chat
