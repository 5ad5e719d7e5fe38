/*
 * Carries a run's origin from the child thread key it is filed under at hand-off to the id of the
 * task that runs, with the task's row as the fallback, and implements the locked maps for the
 * other per-run state. Lookups return copies, so a caller holds no reference into a map once its
 * lock is released. The runner removes a run's entries as that run ends.
 */
#include "app/background/registries.h"

#include "app/background/tasks.h"
#include "app/core/log.h"

namespace qv::background {

void keep_run_origin(BackgroundRegistries& registries, TasksStore& tasks, std::string_view task_id,
                     std::string_view child_key, RunOrigin origin) {
  // The row is written first, while `origin` is still whole, since the insert below moves it away.
  // A failed write is only logged, and the run can still report from memory.
  if (auto kept = keep_task_origin(tasks, task_id, origin); !kept)
    log_line("ui  background task {} keeps its origin for this run only: {}", task_id, kept.error().message);
  (void)registries.turn_origins.insert(child_key, std::move(origin));
}

void follow_run_origin(BackgroundRegistries& registries, TasksStore& tasks, const BackgroundTask& running) {
  if (auto origin = registries.turn_origins.take(running.child_key)) {
    registries.origins.put(running.id, std::move(*origin));
    return;
  }
  // An origin already kept under the id wins, so the row is read only when memory holds neither.
  if (registries.origins.find(running.id)) return;
  auto stored = stored_task_origin(tasks, running.id);
  if (!stored) {
    log_line("ui  background task {} origin not read: {}", running.id, stored.error().message);
    return;
  }
  if (*stored) registries.origins.put(running.id, std::move(**stored));
}

void TaskIdSet::add(const std::string& id) {
  qv::MutexLock lock(mutex_);
  ids_.insert(id);
}

// Test and removal share one lock, so a mark is answered with true once; the runner relies on that
// answer to tell a pause or a watchdog stop from other ends.
bool TaskIdSet::remove(std::string_view id) {
  qv::MutexLock lock(mutex_);
  auto it = ids_.find(id);
  if (it == ids_.end()) return false;
  ids_.erase(it);
  return true;
}

bool TaskIdSet::contains(std::string_view id) const {
  qv::MutexLock lock(mutex_);
  return ids_.find(id) != ids_.end();
}

WatchdogSeen::Seen WatchdogSeen::observe(const std::string& id, std::size_t messages, std::int64_t now_ms) {
  qv::MutexLock lock(mutex_);
  auto it = seen_.find(id);
  // An unchanged count keeps its first time: 12 messages seen at 1000 and again at 5000 still
  // return 1000, while 13 at 6000 return 6000. A lower count restarts the time too.
  if (it != seen_.end() && it->second.messages == messages) return it->second;
  Seen fresh{messages, now_ms};
  seen_.insert_or_assign(id, fresh);
  return fresh;
}

void WatchdogSeen::remove(std::string_view id) {
  qv::MutexLock lock(mutex_);
  if (auto it = seen_.find(id); it != seen_.end()) seen_.erase(it);
}

void WatchdogSeen::clear() {
  qv::MutexLock lock(mutex_);
  seen_.clear();
}

std::optional<WatchdogSeen::Seen> WatchdogSeen::find(std::string_view id) const {
  qv::MutexLock lock(mutex_);
  auto it = seen_.find(id);
  if (it == seen_.end()) return std::nullopt;
  return it->second;
}

void RunOrigins::put(const std::string& task_id, RunOrigin origin) {
  qv::MutexLock lock(mutex_);
  origins_.insert_or_assign(task_id, std::move(origin));
}

std::optional<RunOrigin> RunOrigins::take(std::string_view task_id) {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(task_id);
  if (it == origins_.end()) return std::nullopt;
  RunOrigin origin = std::move(it->second);
  origins_.erase(it);
  return origin;
}

std::optional<RunOrigin> RunOrigins::find(std::string_view task_id) const {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(task_id);
  if (it == origins_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::pair<std::string, RunOrigin>> RunOrigins::entries() const {
  qv::MutexLock lock(mutex_);
  return {origins_.begin(), origins_.end()};
}

void HandoffRuns::put(const std::string& task_id, HandoffRun run) {
  qv::MutexLock lock(mutex_);
  runs_.insert_or_assign(task_id, std::move(run));
}

std::vector<std::string> HandoffRuns::tie_answer(std::string_view parent_key, const std::string& message_id) {
  std::vector<std::string> tied;
  qv::MutexLock lock(mutex_);
  for (auto& [id, run] : runs_) {
    // A record that already has a message is passed over, so a later answer under the same key
    // cannot claim earlier work.
    if (run.parent_key != parent_key || !run.ties_to_answer || run.message_id) continue;
    run.message_id = message_id;
    tied.push_back(id);
  }
  return tied;
}

// Clearing the flag matters because `parent_key` names a thread, not one turn: a later
// `tie_answer` with the same key would otherwise pick these records up. Records already tied stay
// as they are.
void HandoffRuns::settle(std::string_view parent_key) {
  qv::MutexLock lock(mutex_);
  for (auto& [id, run] : runs_)
    if (run.parent_key == parent_key && run.ties_to_answer && !run.message_id) run.ties_to_answer = false;
}

std::optional<HandoffRun> HandoffRuns::find(std::string_view task_id) const {
  qv::MutexLock lock(mutex_);
  auto it = runs_.find(task_id);
  if (it == runs_.end()) return std::nullopt;
  return it->second;
}

void HandoffRuns::remove(std::string_view task_id) {
  qv::MutexLock lock(mutex_);
  if (auto it = runs_.find(task_id); it != runs_.end()) runs_.erase(it);
}

}  // namespace qv::background
