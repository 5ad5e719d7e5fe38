#pragma once
// What the message gate, the reply turn and the dispatcher need of the rest of the program:
// the live settings, the companion turn of the chat engine, the chat's thread store, the
// event sink, the clocks and the decision model. The program fills one `ChannelServices`
// in the channel state at start, before the first runner starts; tests fill their own.
//
// Thread safety: filled once before use and read-only afterwards; every function member
// may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chat/reply_route.h"
#include "app/extension/ability.h"
#include "app/async/task.h"
#include "app/async/stop_signal.h"
#include "app/companions/store.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
struct Settings;
}

namespace qv::channels {

struct ChannelConnection;
struct InboundMessage;
struct Abilities;
struct ButtonMenu;

// One companion turn of a channel chat, as the chat engine runs it.
struct ChannelTurnInput {
  std::string companion_id;
  std::string thread_key;
  std::string text;           // the person's message, already cut to its limit
  std::string system_text;    // the channel's part, appended after the companion's persona
  bool computer_use = false;  // the tool families the chat's abilities leave on
  bool coding_tools = false;
  bool connectors = false;
  std::vector<extension::ToolAbility> withheld_abilities;
  std::shared_ptr<StopSignal> stop = std::make_shared<StopSignal>();
  bool learn = false;  // the owner's turn with `learn` on: the reply may teach the companion
};

// A turn that ran: its reply, or the sentence it failed with, and the engine it ran on.
struct ChannelTurnRun {
  std::optional<std::string> failure;
  std::string reply;
  std::string model;
  std::string engine_label;
};

// A channel chat's thread while the decision model routes its message and the turn runs:
// the registry of running threads knows it by this record.
struct RunningChannelThread {
  std::string thread_key;
  std::string companion_id;
  std::string connection_id;
  std::string chat_key;
  std::string message;  // the message's first 300 characters
};

// One background task a chat handed over, as /tasks lists it and the reply turn reads it.
struct ChatTask {
  std::string id;
  std::string title;
  std::string status;
};

// The urgency rating of a message by the decision model.
struct UrgencyRating {
  std::string label;  // "routine", "important" or "urgent"
  double confidence = 0;
};

struct ChannelServices {
  ipc::EventSink* events = nullptr;  // null: nothing is emitted
  std::function<settings::Settings()> settings;
  const companions::CompanionsStore* companions = nullptr;  // the program's companions.db
  // Runs the turn through turn preparation and the turn loop. A failure means the turn
  // could not start (the companion or its engine did not load).
  std::function<Task<Result<ChannelTurnRun>>(ChannelTurnInput)> run_turn;
  // Appends a user message to a thread of the chat store (a taken-over chat).
  std::function<void(std::string thread_key, std::string text)> append_user_message;
  // Wall clock in Unix milliseconds; empty: the system clock.
  std::function<std::int64_t()> now_ms;
  // Waits between typing signals; empty: a real timer.
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  std::function<std::chrono::steady_clock::time_point()> steady;

  // The decision model. Each is empty while no route serves its purpose.
  std::function<Task<std::optional<UrgencyRating>>(std::string text)> classify_urgency;  // "priority"
  // "same_task" or "independent" for a message that arrives while a turn of its chat runs.
  std::function<Task<std::optional<std::string>>(std::string running, std::string message)> route_while_busy;
  // How much work a message takes: "direct", "quick_work", "long_work" or "desktop".
  std::function<Task<std::optional<std::string>>(std::string state_json)> reply_mode;
  // Keeps the decided mode for the thread's turn (`none` clears it).
  std::function<void(std::string_view thread_key, chat::ReplyRoute mode)> set_thread_route;
  // The thread's recent requests of the person (up to six, oldest first) as one text; empty
  // when it has none. Empty: the decision model sees no earlier conversation.
  std::function<std::string(const std::string& thread_key)> recent_requests;
  // Enters the thread in the registry of running threads, and takes it out again. A thread
  // entered there is a channel chat's to the turn, which sends its first line into the chat.
  // Empty: threads are not entered.
  std::function<void(const RunningChannelThread&)> enter_running_thread;
  std::function<void(const std::string& thread_key)> leave_running_thread;
  // For an entered thread whose message may take work: starts the first line the chat hears
  // while the turn works, written now for the message and sent when the turn reaches its
  // work or has run 6 seconds; gives what removes the turn's wait for it when the turn ends
  // (empty: none started). Empty: no such line.
  std::function<std::function<void()>(const RunningChannelThread&)> start_first_line;

  // The background tasks the chat handed over that are live now, oldest first. Empty: a
  // message never joins running work.
  std::function<std::vector<ChatTask>(std::string_view connection_id, std::string_view chat_key)> chat_tasks;
  // Hands the person's update to a running or queued task, which takes it in at its next
  // step. Empty: no task can be redirected.
  std::function<Result<void>(std::string_view task_id, std::string update)> redirect_task;

  // The answer of a chat command (a "/" word), or none when the text is not one. `owner`
  // tells the sender's role. Empty: no text is a command.
  std::function<std::optional<Task<std::string>>(const ChannelConnection&, const InboundMessage&, bool owner,
                                                 const Abilities&)>
      chat_command;

  // Whether approval cards wait for an answer (the typing indicator pauses meanwhile).
  std::function<bool()> approvals_pending;
  // Whether the approval with this request id still waits for an answer. Empty: none waits.
  std::function<bool(std::string_view request_id)> approval_waiting;
  // Answers a waiting approval from a chat: "allow", "always" or "deny", with the owner's
  // reason for a denial. Empty: chats cannot answer approvals.
  std::function<void(std::string request_id, std::string decision, std::optional<std::string> reason)>
      resolve_approval;
  // Registers the note ("Asked from {} by {}.") that the approval cards of the thread's turn
  // show above their description, and gives what removes it again. Empty: no note.
  std::function<std::function<void()>(const std::string& thread_key, std::string note)> note_approvals;
  // The thread's active conversation id, none when it has none; so the approvals a chat's
  // turn asks for reach the chat. Empty: approvals stay in the program.
  std::function<std::optional<std::string>(const std::string& thread_key)> active_conversation;
  // The chat (connection id, chat key) whose work a run does in the background: the chat
  // that handed over the run's own background task, else one that handed over a running
  // background task of the conversation; none when no channel chat did. Empty: approvals of
  // background runs stay in the program.
  std::function<std::optional<std::pair<std::string, std::string>>(std::string_view conversation_id,
                                                                   std::string_view run_id)>
      background_run_chat;

  // The button face of /model for an adapter that shows buttons: the provider menu of the
  // companion's choices, and what a press of a button's data answers (a menu, or the reply
  // to a switch without buttons); "This chat's companion was removed in Quonvelli." when the
  // companion is gone. Empty: no menu is offered.
  std::function<Task<ButtonMenu>(std::string companion_id)> model_menu;
  std::function<Task<ButtonMenu>(std::string companion_id, std::string data)> model_button;
  // /model with an argument that several models match: their buttons; none otherwise, and
  // when the companion is gone (the text face answers then).
  std::function<Task<std::optional<ButtonMenu>>(std::string companion_id, std::string argument)> model_matches;

  std::int64_t unix_ms() const;
  std::int64_t unix_s() const { return unix_ms() / 1000; }
  bool paused_all() const;
};

}  // namespace qv::channels
