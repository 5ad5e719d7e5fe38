#pragma once
// The start pass of background tasks: while fewer tasks run than `backgroundTasksMax`
// allows (1 to 8), the oldest queued task is marked running and its prepared run starts on
// a thread of its own. A queued task with no prepared run (its preparation did not survive
// a restart) fails with a sentence the person sees.
//
// The state is a `StartQueue`, which the program manages: the task control lock, which
// serialises a pass with the controls that must not see a task half started; the run table,
// prepared runs by task id; and the running table, the run flags of the tasks that run now.
// Lock order: the control lock first, then either table's lock alone; no table lock is held
// while the store is used.
//
// Thread safety: every function may be called from any thread.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/time_source.h"
#include "app/background/ports.h"
#include "app/background/tasks.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::background {

struct BackgroundRegistries;

inline constexpr std::string_view kNotPreparedDetail = "This task could not be prepared after a restart. Send it again.";
inline constexpr std::string_view kRunnerNotStarted = "This task could not be started. Send it again.";
inline constexpr std::size_t kRunnerStackBytes = 2u * 1024 * 1024;

// What a task needs to run, prepared when it was written or queued again. Both calls belong
// to this one run (its turn, its stop signal), so they are its own callbacks.
struct RunRequest {
  std::shared_ptr<std::atomic<bool>> run_flag = std::make_shared<std::atomic<bool>>(true);
  // The run itself, on the task's own thread: the running copy and the run key.
  std::function<void(const BackgroundTask& running, const std::string& run_key)> run;
  // Called after the run flag was cleared, so a turn waiting on something else stops at once.
  std::function<void()> on_stop;
};

// Where one pass's caller has its events go ("background-task-changed", and "chat-progress"
// of a started task); null: to the queue's `StartHooks`.
struct StartServices {
  ipc::EventSink* events = nullptr;
};

// Owned through a shared_ptr: a started run keeps its queue until its thread ends.
class StartQueue : public std::enable_shared_from_this<StartQueue> {
 public:
  // `runner_stack_bytes` is the stack of each runner thread; one no thread can have makes
  // every start fail, which is how the rollback of a failed start is tried.
  explicit StartQueue(std::shared_ptr<TasksStore> tasks = std::make_shared<TasksStore>(),
                      std::size_t runner_stack_bytes = kRunnerStackBytes)
      : tasks_(std::move(tasks)), runner_stack_bytes_(runner_stack_bytes) {}

  // The task store the passes read and update.
  TasksStore& tasks() const { return *tasks_; }
  std::size_t runner_stack_bytes() const { return runner_stack_bytes_; }
  qv::Mutex& task_control_lock() RETURN_CAPABILITY(control_mu_) { return control_mu_; }

  // The program's side of every pass, pointed at by the background module once every module
  // is installed, before any pass. Null hooks: no event beyond the caller's, no check-in,
  // and the limit read from settings.json at each pass; null routines: no routine's run
  // status is kept.
  struct Ports {
    const StartHooks* hooks = nullptr;
    const RoutineRunEnds* routines = nullptr;
    // Where a task's progress belongs (the room or group that handed it over); null: nowhere.
    const BackgroundRegistries* registries = nullptr;
  };
  Ports ports;

  void store_run_request(const std::string& task_id, RunRequest request);
  std::optional<RunRequest> take_run_request(std::string_view task_id);
  std::size_t running_task_count() const;
  // True while the task has a prepared run waiting or runs: this process started it.
  bool knows(std::string_view task_id);
  std::vector<std::string> running_task_ids() const;
  void mark_running(const std::string& id, std::shared_ptr<std::atomic<bool>> flag, std::function<void()> on_stop = {});
  // Clears the run flag of a running task, so its run stops at its next step; false when
  // the task does not run.
  bool stop_running(std::string_view id);
  void unmark_running(std::string_view id);
  // Waits until none of `ids` is in the running table, or `limit` passed; false then.
  bool wait_not_running(const std::vector<std::string>& ids, std::chrono::milliseconds limit) const;

  // Program exit. The runner threads are detached and use the program's state outside their
  // turns, so exit first closes the queue: no pass starts a task any more, and a run whose
  // turn ends from then on parks its thread until the process ends, leaving its row
  // "running" for the next start's recovery, as a kill would. `close` then waits until every
  // runner thread is inside its turn or parked; false when `limit` passed first.
  bool close(std::chrono::milliseconds limit);
  // Runner threads still inside their turns (parked ones included) once closed.
  std::size_t runners_in_turns() const;
  // The runner thread's own marks; `leave_turn` does not return once the queue is closed.
  void runner_started();
  void runner_ended();
  void enter_turn();
  void leave_turn();
  bool closed() const;

 private:
  const std::shared_ptr<TasksStore> tasks_;
  const std::size_t runner_stack_bytes_;
  qv::Mutex control_mu_;
  mutable qv::Mutex requests_mu_ ACQUIRED_AFTER(control_mu_);
  std::map<std::string, RunRequest, std::less<>> requests_ GUARDED_BY(requests_mu_);
  mutable qv::Mutex running_mu_ ACQUIRED_AFTER(control_mu_);
  struct Running {
    std::shared_ptr<std::atomic<bool>> flag;
    std::function<void()> on_stop;  // the run's own, from its request
  };
  std::map<std::string, Running, std::less<>> running_ GUARDED_BY(running_mu_);
  mutable qv::CondVar running_cv_;  // a task left the running table
  mutable qv::Mutex threads_mu_;
  qv::CondVar threads_cv_;
  bool closed_ GUARDED_BY(threads_mu_) = false;
  std::size_t live_runners_ GUARDED_BY(threads_mu_) = 0;
  std::size_t in_turns_ GUARDED_BY(threads_mu_) = 0;
};

// The effective limit of a `backgroundTasksMax` value: 0 gives 1, above 8 gives 8.
std::uint32_t background_task_limit(std::uint32_t setting);

// Sets the status (and `started_at` for "running", `ended_at` for an end), with the detail
// cut to 2,048 characters when given; failures are dropped.
void update_background_task_status(TasksStore& tasks, std::string_view id, std::string_view status,
                                   const std::optional<std::string>& detail, const TimeSource& time = system_time());
// The same change with the result (cut to 32,768 characters) kept when given; says whether
// the row was written, so a caller never announces an outcome the store does not hold.
Result<void> store_background_status(TasksStore& tasks, std::string_view id, std::string_view status,
                                     const std::optional<std::string>& detail,
                                     const std::optional<std::string>& result, const TimeSource& time = system_time());

// The task's change to the caller's `task_changed`, or to the queue's hooks.
void announce_task_changed(const StartQueue& queue, const StartServices& services, const BackgroundTask& task);
// The task's end without a run of it ending, to the queue's hooks.
void announce_ended_unrun(const StartQueue& queue, const BackgroundTask& task);
// A routine's run status, to the queue's routines; nothing for a task of no routine.
void finish_routine_run(const StartQueue& queue, const std::optional<std::string>& routine, std::string_view status,
                        const std::optional<std::string>& detail);

// One full pass, under the task control lock. When a started run ends, its task leaves the
// running table and another pass fills the freed place.
void start_queued_background_tasks(StartQueue& queue, const StartServices& services, const TimeSource& time = system_time());

}  // namespace qv::background
