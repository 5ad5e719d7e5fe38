#pragma once
// What the channel core needs of the areas above it, one port per service. The module that
// serves a port manages its implementation; the channels module takes each with `need`, so
// `ChannelServices` points at them once the program's module list is installed. Tests point
// the slots at their own implementations.
//
// Thread safety: every method may be called from any thread, by several turns at once.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/chat/reply_route.h"
#include "app/extension/turn_decisions.h"
#include "app/core/result.h"

namespace qv::companions {
struct Companion;
}
namespace qv::chat {
struct ChatMessage;
}

namespace qv::channels {

struct Abilities;
struct ButtonMenu;
struct ChannelConnection;
struct ChannelTurnRun;
struct ChatRoutine;
struct ChatTask;
struct InboundMessage;
struct RunningChannelThread;
struct UrgencyRating;

// A channel chat's turn is the chat's one message type (`chat::ChatMessage`, with `channel`).
using ChannelTurnInput = chat::ChatMessage;

// The chat engine and its thread store, as a channel chat reaches them.
class ChannelChat {
 public:
  virtual ~ChannelChat() = default;
  // Runs the turn through turn preparation and the turn loop. A failure means the turn
  // could not start (the companion or its engine did not load).
  virtual Task<Result<ChannelTurnRun>> run_turn(chat::ChatMessage input) = 0;
  // Appends a user message to a thread of the chat store (a taken-over chat).
  virtual void append_user_message(std::string thread_key, std::string text) = 0;
  // The thread's active conversation id, none when it has none; so the approvals a chat's
  // turn asks for reach the chat.
  virtual std::optional<std::string> active_conversation(const std::string& thread_key) = 0;
};

// The decision model's answers about a channel message; each is none while no route serves
// its purpose.
class ChannelDecisions {
 public:
  virtual ~ChannelDecisions() = default;
  // The urgency of a message ("priority").
  virtual Task<std::optional<UrgencyRating>> classify_urgency(std::string text) = 0;
  // "same_task" or "independent" for a message that arrives while its chat's turn or
  // background work runs. Each consultation is noted in `turn` when one is given.
  virtual Task<std::optional<std::string>> route_while_busy(std::string running, std::string message,
                                                            extension::TurnDecisions* turn) = 0;
  // How much work a message takes: "direct", "quick_work", "long_work" or "desktop".
  virtual Task<std::optional<std::string>> reply_mode(std::string state_json, extension::TurnDecisions* turn) = 0;
  // Keeps the decided mode for the thread's turn (`none` clears it).
  virtual void set_thread_route(std::string_view thread_key, chat::ReplyRoute mode) = 0;
  // The thread's recent requests of the person (up to six, oldest first) as one text; empty
  // when it has none.
  virtual std::string recent_requests(const std::string& thread_key) = 0;
};

// The registry of running threads: a thread entered there is a channel chat's to the turn,
// which sends its first line into the chat.
class RunningThreads {
 public:
  virtual ~RunningThreads() = default;
  virtual void enter(const RunningChannelThread& thread) = 0;
  virtual void leave(const std::string& thread_key) = 0;
  // For an entered thread whose message may take work: starts the first line the chat hears
  // while the turn works, written now for the message and sent when the turn reaches its
  // work or has run 6 seconds; gives what removes the turn's wait for it when the turn ends
  // (empty: none started).
  virtual std::function<void()> start_first_line(const RunningChannelThread& thread) = 0;
};

// The background tasks a chat handed over.
class ChatTasks {
 public:
  virtual ~ChatTasks() = default;
  // The ones live now, oldest first.
  virtual std::vector<ChatTask> live(std::string_view connection_id, std::string_view chat_key) = 0;
  // The ids of the ones live now, those whose stored record does not read among them.
  virtual std::vector<std::string> live_ids(std::string_view connection_id, std::string_view chat_key) = 0;
  // Hands the person's update to a running or queued task, which takes it in at its next
  // step.
  virtual Result<void> redirect(std::string_view task_id, std::string update) = 0;
  virtual Result<void> cancel(std::string_view task_id) = 0;
};

// The approvals a chat's turns ask for.
class ChannelApprovals {
 public:
  virtual ~ChannelApprovals() = default;
  // Whether approval cards wait for an answer (the typing indicator pauses meanwhile).
  virtual bool any_pending() = 0;
  // Whether the approval with this request id still waits for an answer.
  virtual bool waiting(std::string_view request_id) = 0;
  // Answers a waiting approval from a chat: "allow", "always" or "deny", with the owner's
  // reason for a denial.
  virtual void resolve(std::string request_id, std::string decision, std::optional<std::string> reason) = 0;
  // Registers the note ("Asked from {} by {}.") that the approval cards of the thread's turn
  // show above their description, and gives what removes it again (empty: no note).
  virtual std::function<void()> note(const std::string& thread_key, std::string note) = 0;
  // The chat (connection id, chat key) whose work a run does in the background: the chat
  // that handed over the run's own background task, else one that handed over a running
  // background task of the conversation; none when no channel chat did.
  virtual std::optional<std::pair<std::string, std::string>> background_run_chat(std::string_view conversation_id,
                                                                                  std::string_view run_id) = 0;
};

// /model: its text face, and its button face for an adapter that shows buttons.
class ModelMenus {
 public:
  virtual ~ModelMenus() = default;
  // The reply to /model with `argument` (empty: the companion's choices), switching the
  // companion's model when the argument names one.
  virtual Task<std::string> command(companions::Companion companion, std::string argument) = 0;
  // The provider menu of the companion's choices; "This chat's companion was removed in
  // Quonvelli." when the companion is gone.
  virtual Task<ButtonMenu> menu(std::string companion_id) = 0;
  // What a press of a button's data answers: a menu, or the reply to a switch without
  // buttons.
  virtual Task<ButtonMenu> press(std::string companion_id, std::string data) = 0;
  // /model with an argument that several models match: their buttons; none otherwise, and
  // when the companion is gone (the text face answers then).
  virtual Task<std::optional<ButtonMenu>> matches(std::string companion_id, std::string argument) = 0;
};

// What the chat commands change outside the channel core.
class ChatCommandActions {
 public:
  virtual ~ChatCommandActions() = default;
  // "{engine} · {model}", or "no model ({error})".
  virtual std::string model_text(const companions::Companion& companion) = 0;
  // Starts a fresh conversation for the thread key.
  virtual Result<void> new_conversation(std::string thread_key) = 0;
  // Pauses or resumes every companion; the value now in force.
  virtual Result<bool> set_paused(bool paused) = 0;
  // Saves the companion and tells the windows.
  virtual Result<void> save_companion(const companions::Companion& companion) = 0;
};

// The companion's routines as /routines reaches them.
class ChatRoutines {
 public:
  virtual ~ChatRoutines() = default;
  // Oldest first.
  virtual Result<std::vector<ChatRoutine>> list(std::string_view companion_id) = 0;
  // A manual run.
  virtual Result<ChatRoutine> run(std::string_view routine_id) = 0;
  virtual Result<ChatRoutine> set_enabled(std::string_view routine_id, bool enabled) = 0;
};

// /skills: the reply to the command's argument for the chat's companion.
class SkillsCommand {
 public:
  virtual ~SkillsCommand() = default;
  virtual Task<std::string> reply(companions::Companion companion, std::string argument) = 0;
};

// The chat commands (a "/" word), which the message gate offers every accepted message first.
class CommandAnswers {
 public:
  virtual ~CommandAnswers() = default;
  // The answer, or none when the text is not a command. `owner` tells the sender's role.
  virtual std::optional<Task<std::string>> answer(const ChannelConnection& connection, const InboundMessage& message,
                                                  bool owner, const Abilities& abilities) = 0;
};

}  // namespace qv::channels
