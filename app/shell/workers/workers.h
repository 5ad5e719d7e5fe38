#pragma once
// The long-lived workers of the shell and what setup does around them: the backup thread,
// the update thread, and the installation of the hook program into the local folder.
//
// `start_long_lived_workers` is the one call the start-up sequence makes. The backup and
// update threads each start at most once per `WorkerStarts` record, whoever calls; the
// returned handle stops and joins what it started (production sleeps end at once on `stop`).
//
// Thread safety: every function may be called from any thread. The threads share nothing
// with their caller but the runtime, the event sink and the sleep they were given, which must
// outlive the handle; the update thread reads `updateCheck` anew from the settings file
// before each check.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/async/task.h"
#include "app/core/clock.h"
#include "app/core/result.h"
#include "app/settings/backup.h"
#include "app/settings/settings.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/shell/update/update.h"
#include "app/core/mutex.h"

namespace qv::shell::workers {

// How a worker thread waits between its passes.
class WorkerSleep {
 public:
  virtual ~WorkerSleep() = default;
  // Sleeps `d`; false when the thread must end (the handle was stopped, or a test's fake
  // clock ran out).
  virtual bool sleep(std::chrono::seconds d) const = 0;
};

// How the worker threads see time. `sleep` null: the handle's own stoppable sleep. `wall`
// dates the backups.
struct WorkerClock {
  Clock wall;
  const WorkerSleep* sleep = nullptr;
};

// Which of the two threads a start has already started; the program keeps one in its
// managed state.
struct WorkerStarts {
  std::atomic<bool> backup{false};
  std::atomic<bool> update{false};
};

struct WorkerContext {
  AsyncRuntime* runtime = nullptr;  // the update check runs here; required
  ipc::EventSink* events = nullptr;      // receives `update-available`; required
  ipc::StateRegistry* state = nullptr;   // the managed state; may be null while nothing needs it
  WorkerClock clock;
  // What the backup thread backs up through; null: its passes make no backup.
  settings::Backups* backups = nullptr;
  // The threads started before; null: none, and this start is not remembered.
  WorkerStarts* starts = nullptr;
  // The update check's site, time-out and client options; events and runtime come from above.
  shell::update::UpdateCheckContext update;
};

// What `start_long_lived_workers` started; stopping ends the sleeps and joins the threads.
class LongLivedWorkers final : public WorkerSleep {
 public:
  LongLivedWorkers() = default;
  ~LongLivedWorkers();
  LongLivedWorkers(const LongLivedWorkers&) = delete;
  LongLivedWorkers& operator=(const LongLivedWorkers&) = delete;

  void stop();
  bool backup_thread_running() const { return backup_.joinable(); }
  bool update_thread_running() const { return update_.joinable(); }

  // Sleeps `d` unless stopped first; false once stopped.
  bool sleep(std::chrono::seconds d) const override;

 private:
  friend Result<std::unique_ptr<LongLivedWorkers>> start_long_lived_workers(WorkerContext context);
  mutable qv::Mutex mu_;
  mutable qv::CondVar wake_;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread backup_;
  std::thread update_;
  update::LastUpdate last_update_;  // the update thread's, unless its context names one
};

// Starts the backup thread and the update thread, each unless `context.starts` records it
// as started. The context is copied into the handle's threads. Fails only when the system
// refuses a thread; the program then cannot run and ends. Stop the handle before the runtime.
Result<std::unique_ptr<LongLivedWorkers>> start_long_lived_workers(WorkerContext context);

// ---- the backup thread ----

inline constexpr std::chrono::seconds kFirstBackupDelay{120};
inline constexpr std::chrono::seconds kBackupPassInterval{3'600};

// The backup thread's body: 120 s, then one pass every hour until a sleep says to end. A
// pass makes today's backup through `backups`, dated by `wall`, unless it is marked done;
// `backups` null: the passes make none.
void run_backup_schedule(const WorkerSleep& sleep, settings::Backups* backups, const Clock& wall);

// ---- the hook program ----

// The program agents run for their hooks, as the build names it.
inline constexpr std::string_view kHookProgramName = "quonvelli-hook";

// local folder / "bin" / the hook program.
std::filesystem::path hook_exe_path();

// Where a copy to install may be found, in the order tried: the resource folder, then the
// running program's folder; development builds also look in the release folders of a
// source tree beside it.
std::vector<std::filesystem::path> hook_source_candidates(const std::optional<std::filesystem::path>& resource_dir,
                                                          const std::optional<std::filesystem::path>& program_path);

enum class HookInstall { installed, current };

// Installs the first existing candidate at `target` (a temporary copy beside it with mode
// 0755 and the source's last-write time, renamed into place) unless the installed copy
// already agrees with it in size and last-write time. A failure is the sentence of what went wrong, and is also logged where the user needs to know.
Result<HookInstall> install_hook_program(const std::filesystem::path& target,
                                         const std::vector<std::filesystem::path>& candidates);

// The step of setup: the running program's own folder as source, `hook_exe_path` as target.
Result<HookInstall> install_hook_program();

}  // namespace qv::shell::workers
