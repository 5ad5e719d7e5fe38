#pragma once
// The pause of a conversation's goal when its background work is stopped: the goal stays
// active while other work of the conversation is still alive, and a pause that did not
// reach the store says so instead of telling the windows that the goal changed.
//
// Thread safety: the chat store's lock is taken only inside each store call.

#include <functional>
#include <optional>
#include <string_view>

#include "app/core/result.h"
#include "app/memory/goals.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::background {
class TasksStore;
}

namespace qv::chat {

struct Chat;

inline constexpr std::string_view kGoalStoppedNote = "The background work was stopped. Resume the goal to continue.";

// The conversation's goal, none without one, or the store's error.
Result<std::optional<memory::Goal>> load_goal(Chat& chat, std::string_view conversation_id);

// Pauses the conversation's active goal with `note` and sends "goal-changed", after a failed
// update too (which is returned); without the store nothing happens.
Result<void> pause_goal(Chat& chat, ipc::EventSink* events, std::string_view conversation_id, std::string_view note);
// `pause_goal` for a caller that cannot act on its failure: the failure is logged.
void pause_goal_or_log(Chat& chat, ipc::EventSink* events, std::string_view conversation_id, std::string_view note);

// True while a task of the conversation not started by a routine is queued, running,
// cancelling or paused.
using BackgroundWorkAlive = std::function<bool(std::string_view conversation_id)>;

// The check above, read from the task rows of `tasks`; a store that cannot be read counts
// as no work alive.
BackgroundWorkAlive background_work_alive(background::TasksStore& tasks);

// Pauses the active goal once no other background work of the conversation is alive.
void pause_goal_after_stop(Chat& chat, ipc::EventSink* events, std::string_view conversation_id,
                           const BackgroundWorkAlive& alive);

}  // namespace qv::chat
