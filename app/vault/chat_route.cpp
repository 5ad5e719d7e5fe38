#include "app/vault/chat_route.h"

namespace qv::vault {

namespace {

constexpr std::string_view kBackgroundRun = "background-";

}  // namespace

std::optional<ChatRoute> secure_login_background_run(const ChatRouteSources& sources, std::string_view conversation_id,
                                                     std::string_view run_id) {
  if (sources.running_reply && !conversation_id.empty())
    if (auto route = sources.running_reply(conversation_id)) return route;
  if (run_id.starts_with(kBackgroundRun) && sources.live_task)
    if (auto task = sources.live_task(run_id.substr(kBackgroundRun.size())); task && task->route) return task->route;
  if (run_id.empty() || !sources.live_tasks || !sources.scheduling_run) return std::nullopt;
  for (auto& task : sources.live_tasks())
    if (sources.scheduling_run(task.task_id) == run_id) return std::move(task.route);
  return std::nullopt;
}

}  // namespace qv::vault
