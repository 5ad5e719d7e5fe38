#pragma once
// A conversation's own background work (tasks it scheduled, not a routine's) that is still
// in hand, and what that means for the conversation's goal.
//
// Thread safety: each call takes the tasks store's lock for its one query.

#include <string_view>
#include <vector>

#include "app/background/tasks.h"
#include "app/core/result.h"

namespace qv::background {

// The conversation's tasks started by no routine and queued, running, cancelling or paused,
// oldest first.
Result<std::vector<BackgroundTask>> conversation_work_in_hand(TasksStore& tasks, std::string_view conversation_id);

enum class GoalWork {
  none,         // nothing in hand
  going,        // some task queued, running or cancelling
  only_paused,  // every task in hand is paused
};

// A failed read counts as no work: a goal is never held up by an unreadable store.
GoalWork goal_work_state(const Result<std::vector<BackgroundTask>>& in_hand);

}  // namespace qv::background
