/*
 * Lists a conversation's own tasks in four chosen statuses and folds such a list into one state,
 * where active work outranks paused work.
 */
#include "app/background/conversation_work.h"

#include <string>

namespace qv::background {

Result<std::vector<BackgroundTask>> conversation_work_in_hand(TasksStore& tasks, std::string_view conversation_id) {
  return tasks.use([&](Db& db) {
    return query_task_rows(
        db, "WHERE conversation_id=?1 AND routine_id IS NULL AND status IN (?2,?3,?4,?5) ORDER BY created_at",
        {std::string(conversation_id), "queued", "running", "cancelling", "paused"});
  });
}

GoalWork goal_work_state(const Result<std::vector<BackgroundTask>>& in_hand) {
  if (!in_hand) return GoalWork::none;
  bool paused = false;
  for (const auto& task : *in_hand) {
    // One active task decides at once, wherever it stands: paused then running gives `going`,
    // while paused alone gives `only_paused`.
    if (task.status == "cancelling" || task.status == "running" || task.status == "queued") return GoalWork::going;
    if (task.status == "paused") paused = true;
  }
  return paused ? GoalWork::only_paused : GoalWork::none;
}

}  // namespace qv::background
