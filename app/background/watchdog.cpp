#include "app/background/watchdog.h"

#include <fmt/format.h>


namespace qv::background {
namespace {

void stop_stalled(const WatchdogServices& s, const BackgroundTask& task) {
  // Registered before the flag is set, so the runner that the flag ends always finds it.
  s.registries->stalled.add(task.id);
  s.queue->stop_running(task.id);
  if (s.steering != nullptr) s.steering->stop_processes(task);
  s.log->line(fmt::format("ui  watchdog stopped a stalled background task {}", task.id));
}

}  // namespace

void watchdog_check(const WatchdogServices& s, std::int64_t now_ms) {
  const auto ids = s.queue->running_task_ids();
  if (ids.empty()) {
    s.registries->seen.clear();
    return;
  }
  for (const auto& id : ids) {
    auto task = load_background_task(s.queue->tasks(), id);
    if (!task || task->status != "running") continue;
    const std::size_t messages = s.threads != nullptr ? s.threads->message_count(task->child_key) : 0;
    const auto seen = s.registries->seen.observe(id, messages, now_ms);
    if (now_ms - seen.since_ms > kStallLimitMs - 1) stop_stalled(s, *task);
  }
}

}  // namespace qv::background
