/*
 * Tries the ways to a turn's chat in a fixed order and returns at the first that yields a route.
 */
#include "app/vault/chat_route.h"

namespace qv::vault {

namespace {

constexpr std::string_view kBackgroundRun = "background-";

}  // namespace

std::optional<ChatRoute> secure_login_background_run(const ChatRoutes* routes, std::string_view conversation_id,
                                                     std::string_view run_id) {
  if (routes == nullptr) return std::nullopt;
  if (!conversation_id.empty())
    if (auto route = routes->running_reply(conversation_id)) return route;
  // For run "background-42" this asks for task "42"; a task that is gone or has no route falls
  // through to the search below.
  if (run_id.starts_with(kBackgroundRun))
    if (auto task = routes->live_task(run_id.substr(kBackgroundRun.size())); task && task->route) return task->route;
  // Stops an empty run id from matching an empty scheduling run.
  if (run_id.empty()) return std::nullopt;
  for (auto& task : routes->live_tasks())
    if (routes->scheduling_run(task.task_id) == run_id) return std::move(task.route);
  return std::nullopt;
}

}  // namespace qv::vault
