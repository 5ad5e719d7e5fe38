/*
 * Runs the backup and update threads behind a handle that can end their waits and join them.
 * Starting chooses the sleep to use, claims each thread through an atomic flag and passes the
 * loops what they need. Stopping sets a flag under the mutex and wakes the sleepers; the backup
 * loop leaves as soon as a sleep returns false.
 */
#include <atomic>
#include <system_error>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/settings/backup.h"
#include "app/shell/workers/workers.h"

namespace qv::shell::workers {

// A stop is noticed only at a sleep, so a backup pass already under way runs to its end before the
// thread exits.
void run_backup_schedule(const WorkerSleep& sleep, settings::Backups* backups, const Clock& wall) {
  if (!sleep.sleep(kFirstBackupDelay)) return;
  for (;;) {
    if (backups != nullptr) backups->run_automatic_backup(wall);
    if (!sleep.sleep(kBackupPassInterval)) return;
  }
}

namespace {

// The update thread's schedule: the workers' stop-aware sleep, the settings file's switch and
// a check on the runtime.
class WorkerUpdates final : public update::UpdateSchedule {
 public:
  WorkerUpdates(const WorkerSleep* sleeper, AsyncRuntime* runtime, update::UpdateCheckContext check)
      : sleeper_(sleeper), runtime_(runtime), check_(std::move(check)) {}
  bool sleep(std::chrono::seconds d) override { return sleeper_->sleep(d); }
  bool checks_enabled() override { return settings::load_settings().update_check; }
  Result<void> check() override { return update::run_update_check_blocking(*runtime_, check_); }

 private:
  const WorkerSleep* sleeper_;
  AsyncRuntime* runtime_;
  update::UpdateCheckContext check_;
};

}  // namespace

LongLivedWorkers::~LongLivedWorkers() { stop(); }

void LongLivedWorkers::stop() {
  {
    qv::MutexLock lock(mu_);
    stopping_ = true;
  }
  // The lock is released before the joins because a waking sleeper must take `mu_` again to
  // return. The `joinable` tests let the destructor call this again after an explicit stop.
  wake_.notify_all();
  if (backup_.joinable()) backup_.join();
  if (update_.joinable()) update_.join();
}

bool LongLivedWorkers::sleep(std::chrono::seconds d) const {
  qv::MutexLock lock(mu_);
  // The wait yields the predicate's value, so true means stopped and is inverted. If the stop came
  // first it returns at once, and a spurious wake-up goes back to waiting.
  return !wake_.wait_for(mu_, d, [this]() REQUIRES(mu_) { return stopping_; });
}

Result<std::unique_ptr<LongLivedWorkers>> start_long_lived_workers(WorkerContext context) {
  if (context.runtime == nullptr || context.events == nullptr)
    return fail("The long-lived workers need the async runtime and the event sink.");
  auto workers = std::make_unique<LongLivedWorkers>();
  // The threads end before the handle, whose sleep they may use.
  const WorkerSleep* sleeper = context.clock.sleep != nullptr ? context.clock.sleep : workers.get();

  WorkerStarts fresh;
  WorkerStarts& starts = context.starts ? *context.starts : fresh;
  try {
    // `exchange` returns the old value, so of several starts sharing a record only the first sees
    // false and creates the thread.
    if (!starts.backup.exchange(true)) {
      workers->backup_ = std::thread([sleeper, backups = context.backups, wall = context.clock.wall] {
        run_backup_schedule(*sleeper, backups, wall);
      });
    }

    if (!starts.update.exchange(true)) {
      update::UpdateCheckContext check = context.update;
      check.events = context.events;
      // Points into the handle, which is valid because the destructor joins the thread before the
      // members go away.
      if (check.last == nullptr) check.last = &workers->last_update_;
      auto schedule = std::make_shared<WorkerUpdates>(sleeper, context.runtime, std::move(check));
      workers->update_ = std::thread([schedule] { update::run_update_schedule(*schedule); });
    }
  } catch (const std::system_error& e) {
    // Returning here destroys `workers`, whose destructor stops and joins a backup thread that had
    // already begun.
    return fail(fmt::format("A worker thread could not be started: {}", e.what()));
  }
  return workers;
}

}  // namespace qv::shell::workers
