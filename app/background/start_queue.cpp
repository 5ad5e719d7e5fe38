/*
 * Picks queued tasks from the store, starts each on a detached thread and keeps the tables that
 * say what is prepared, what runs and which threads are alive. A pass takes the oldest queued row
 * and its prepared run, marks it running in memory and in the store, announces it and hands
 * everything to the new thread as one job. When the run returns, that same thread unmarks the task
 * and makes the next pass, so the queue drains without a separate scheduler. Closing shares the
 * control lock with the passes, then waits on two thread counters until the remaining threads are
 * all inside their turns.
 */
#include "app/background/start_queue.h"

#include <pthread.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "app/background/runner.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::background {

namespace {

// An unreadable queue is logged and then looks like an empty one, so the pass ends and a later
// pass tries again.
std::optional<BackgroundTask> oldest_queued(TasksStore& tasks) {
  auto rows = tasks.use(
      [](Db& db) { return query_task_rows(db, "WHERE status=?1 ORDER BY created_at LIMIT 1", {"queued"}); });
  if (!rows) log_line("ui  The background task queue could not be read: {}", rows.error().message);
  if (!rows || rows->empty()) return std::nullopt;
  return std::move(rows->front());
}

// Ends a task whose run never began: the row is written, then the ended_unrun hook and the routine
// are told. The row is loaded back for the check-in and the change event, and both are left out
// when it cannot be loaded.
void fail_task(const StartQueue& queue, const BackgroundTask& task, std::string_view detail,
               const StartServices& services, const TimeSource& time) {
  update_background_task_status(queue.tasks(), task.id, "failed", std::string(detail), time);
  announce_ended_unrun(queue, task);
  finish_routine_run(queue, task.routine_id, "failed", std::string(detail));
  auto fresh = load_background_task(queue.tasks(), task.id);
  if (!fresh) return;
  fresh->status = "failed";
  fresh->detail = std::string(detail);
  if (queue.ports.hooks != nullptr) queue.ports.hooks->raise_failed_checkin(*fresh);
  announce_task_changed(queue, services, *fresh);
}

// The queue comes first, so it is let go last: once no run holds it, none of them can still
// call a service or a run.
struct RunnerJob {
  std::shared_ptr<StartQueue> queue;
  BackgroundTask running;
  RunRequest request;
  std::string run_key;
  StartServices services;
};

void* run_on_thread(void* arg) {
  std::unique_ptr<RunnerJob> job(static_cast<RunnerJob*>(arg));
  pthread_setname_np(pthread_self(), "bg-task");
  // An exception leaving a thread function would end the whole process. Caught here, it costs one
  // run, and the steps below still free the task's place.
  try {
    if (job->request.run) job->request.run(job->running, job->run_key);
  } catch (const std::exception& e) {
    log_line("ui  background task {} stopped: {}", job->running.id, e.what());
  }
  // Unmarking comes before the pass, or the ended task would still count. With a limit of 2 and
  // two running, the count drops to 1 and the pass can start one more; the other way round it
  // would see 2 and start nothing.
  job->queue->unmark_running(job->running.id);
  start_queued_background_tasks(*job->queue, job->services);
  // The queue outlives the job: the exit's wait hears of this thread's end through it.
  std::shared_ptr<StartQueue> queue = job->queue;
  // The job goes first, with the callbacks and whatever they hold, so a thread is counted as ended
  // only after its run's state is released.
  job.reset();
  queue->runner_ended();
  return nullptr;
}

bool start_runner(std::unique_ptr<RunnerJob> job) {
  pthread_attr_t attr;
  pthread_t thread;
  if (pthread_attr_init(&attr) != 0) return false;
  StartQueue& queue = *job->queue;
  // Counted before the thread exists: a very short run could otherwise call runner_ended first and
  // take the unsigned count below zero. A failed start takes the count back below.
  queue.runner_started();
  bool started = pthread_attr_setstacksize(&attr, queue.runner_stack_bytes()) == 0 &&
                 pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0 &&
                 pthread_create(&thread, &attr, run_on_thread, job.get()) == 0;
  pthread_attr_destroy(&attr);
  // The new thread owns the job from the moment it is created and may already have deleted it, so
  // release only gives up the pointer without touching the object. On failure the job is still
  // owned here and is destroyed on return.
  if (started) (void)job.release();
  else queue.runner_ended();
  return started;
}

void start_task(StartQueue& queue, BackgroundTask task, RunRequest request, const StartServices& services,
                const TimeSource& time) {
  // Marked before the thread starts, so a stop request can find the task from its first moment and
  // the thread's own unmark cannot come before the mark.
  queue.mark_running(task.id, request.run_flag, request.on_stop);
  update_background_task_status(queue.tasks(), task.id, "running", std::nullopt, time);
  finish_routine_run(queue, task.routine_id, "running", std::nullopt);
  const std::int64_t now = time.unix_ms();
  task.status = "running";
  task.started_at = now;
  task.updated_at = now;
  // Sent before the thread is created, so the news of the start precedes anything the run itself
  // reports.
  announce_task_changed(queue, services, task);
  const OrderedJson started =
      background_progress_entry(task, "started", std::nullopt, now, background_task_surface(queue.ports.registries, task));
  if (services.events != nullptr) services.events->emit_all("chat-progress", started);
  else if (queue.ports.hooks != nullptr) queue.ports.hooks->progress(started);
  // A task tied to a turn runs under that turn's run id; one without gets a key made from its own
  // id.
  std::string key = task.ack_run_id ? *task.ack_run_id : background_run_key(task.id);
  // Copied because the task moves into the job, and the rollback after a failed start still needs
  // the id.
  const std::string id = task.id;
  auto job = std::make_unique<RunnerJob>(
      RunnerJob{queue.shared_from_this(), std::move(task), std::move(request), std::move(key), services});
  if (start_runner(std::move(job))) return;
  // Never left "running" without a runner.
  queue.unmark_running(id);
  if (auto stored = load_background_task(queue.tasks(), id))
    fail_task(queue, *stored, kRunnerNotStarted, services, time);
}

}  // namespace

bool StartQueue::close(std::chrono::milliseconds limit) {
  {
    // Under the control lock, so no pass is between its check and its start.
    qv::MutexLock control(control_mu_);
    qv::MutexLock lock(threads_mu_);
    closed_ = true;
  }
  threads_cv_.notify_all();
  qv::MutexLock lock(threads_mu_);
  // Holds when no live thread is outside a turn. With three live runners and two in turns it waits
  // until the third ends (2 and 2) or enters its turn (3 and 3). A parked thread stays in both
  // counts, so it does not hold up the exit.
  return threads_cv_.wait_for(threads_mu_, limit, [&]() REQUIRES(threads_mu_) { return live_runners_ == in_turns_; });
}

std::size_t StartQueue::runners_in_turns() const {
  qv::MutexLock lock(threads_mu_);
  return in_turns_;
}

bool StartQueue::closed() const {
  qv::MutexLock lock(threads_mu_);
  return closed_;
}

void StartQueue::runner_started() {
  qv::MutexLock lock(threads_mu_);
  ++live_runners_;
}

void StartQueue::runner_ended() {
  {
    qv::MutexLock lock(threads_mu_);
    --live_runners_;
  }
  threads_cv_.notify_all();
}

void StartQueue::enter_turn() {
  {
    qv::MutexLock lock(threads_mu_);
    ++in_turns_;
  }
  // Entering a turn can make the two counts equal, so a waiting close has to check again.
  threads_cv_.notify_all();
}

void StartQueue::leave_turn() {
  qv::MutexLock lock(threads_mu_);
  // After the exit began nothing this thread would touch is sure to exist: it stays here
  // until the process ends.
  threads_cv_.wait(threads_mu_, [&]() REQUIRES(threads_mu_) { return !closed_; });
  // Reached only while the queue is open; a parked thread never gets here and so keeps counting as
  // in its turn.
  --in_turns_;
}

void announce_task_changed(const StartQueue& queue, const StartServices& services, const BackgroundTask& task) {
  if (services.events != nullptr) emit_background_task_changed(*services.events, task);
  else if (queue.ports.hooks != nullptr) queue.ports.hooks->task_changed(task);
}

void announce_ended_unrun(const StartQueue& queue, const BackgroundTask& task) {
  if (queue.ports.hooks != nullptr) queue.ports.hooks->ended_unrun(task);
}

void finish_routine_run(const StartQueue& queue, const std::optional<std::string>& routine, std::string_view status,
                        const std::optional<std::string>& detail) {
  if (queue.ports.routines != nullptr) queue.ports.routines->finish_routine_run(routine, status, detail);
}

void StartQueue::mark_running(const std::string& id, std::shared_ptr<std::atomic<bool>> flag,
                              std::function<void()> on_stop) {
  qv::MutexLock lock(running_mu_);
  // A task marked again under the same id gets the new flag and hook in place of the old ones.
  running_.insert_or_assign(id, Running{std::move(flag), std::move(on_stop)});
}

std::vector<std::string> StartQueue::running_task_ids() const {
  qv::MutexLock lock(running_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, running] : running_) ids.push_back(id);
  return ids;
}

bool StartQueue::stop_running(std::string_view id) {
  std::function<void()> on_stop;
  {
    qv::MutexLock lock(running_mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    it->second.flag->store(false);
    // Copied out under the lock, because the entry may be erased as soon as the lock is released.
    // The flag is already cleared by then, so a turn woken by the hook sees the stop.
    on_stop = it->second.on_stop;
  }
  // Outside the lock: the hook wakes the turn, which may end and unmark at once.
  if (on_stop) on_stop();
  return true;
}

void StartQueue::unmark_running(std::string_view id) {
  {
    qv::MutexLock lock(running_mu_);
    if (auto it = running_.find(id); it != running_.end()) running_.erase(it);
  }
  // Sent even when the id was not in the table; waiters check their own ids again, so a needless
  // wake does no harm.
  running_cv_.notify_all();
}

bool StartQueue::wait_not_running(const std::vector<std::string>& ids, std::chrono::milliseconds limit) const {
  qv::MutexLock lock(running_mu_);
  // All the ids must be absent at the same moment. An empty list is satisfied at once.
  return running_cv_.wait_for(running_mu_, limit, [&]() REQUIRES(running_mu_) {
    for (const auto& id : ids)
      if (running_.find(id) != running_.end()) return false;
    return true;
  });
}

void StartQueue::store_run_request(const std::string& task_id, RunRequest request) {
  qv::MutexLock lock(requests_mu_);
  requests_.insert_or_assign(task_id, std::move(request));
}

std::optional<RunRequest> StartQueue::take_run_request(std::string_view task_id) {
  qv::MutexLock lock(requests_mu_);
  auto it = requests_.find(task_id);
  if (it == requests_.end()) return std::nullopt;
  // Moved out and erased in one locked step, so of two callers asking for the same task only one
  // gets the run.
  RunRequest out = std::move(it->second);
  requests_.erase(it);
  return out;
}

bool StartQueue::knows(std::string_view task_id) {
  // Under the control lock: a pass moves a request from one table to the other under it.
  qv::MutexLock control(control_mu_);
  {
    qv::MutexLock lock(requests_mu_);
    if (requests_.find(task_id) != requests_.end()) return true;
  }
  qv::MutexLock lock(running_mu_);
  return running_.find(task_id) != running_.end();
}

std::size_t StartQueue::running_task_count() const {
  qv::MutexLock lock(running_mu_);
  return running_.size();
}

// For example, 0 gives 1, 5 stays 5 and 12 gives 8.
std::uint32_t background_task_limit(std::uint32_t setting) { return std::clamp<std::uint32_t>(setting, 1, 8); }

void update_background_task_status(TasksStore& tasks, std::string_view id, std::string_view status,
                                   const std::optional<std::string>& detail, const TimeSource& time) {
  auto updated = store_background_status(tasks, id, status, detail, std::nullopt, time);
  if (!updated) log_line("ui  background task {} not set to {}: {}", id, status, updated.error().message);
}

Result<void> store_background_status(TasksStore& tasks, std::string_view id, std::string_view status,
                                     const std::optional<std::string>& detail,
                                     const std::optional<std::string>& result, const TimeSource& time) {
  const std::int64_t now = time.unix_ms();
  // Times left unset reach COALESCE as null and keep the stored value. A task set to "running" at
  // 1000 and to "completed" at 5000 ends with started_at 1000 and ended_at 5000, while updated_at
  // changes on each write.
  std::optional<std::int64_t> started, ended;
  if (status == "running") started = now;
  if (status == "failed" || status == "completed" || status == "cancelled") ended = now;
  std::optional<std::string> kept_detail, kept_result;
  if (detail) kept_detail = cut_chars(*detail, 2048);
  if (result) kept_result = cut_chars(*result, 32'768);
  return tasks.use([&](Db& db) -> Result<void> {
    auto run = db.run(
        "UPDATE background_tasks SET status=?2, detail=COALESCE(?3, detail), result=COALESCE(?4, result), "
        "started_at=COALESCE(?5, started_at), ended_at=COALESCE(?6, ended_at), updated_at=?7 WHERE id=?1",
        id, status, kept_detail, kept_result, started, ended, now);
    if (!run) return run;
    // The row is matched by id alone, whatever its status, so zero changes means that the row is
    // gone.
    if (db.changes() == 0) return fail("That background task no longer exists.");
    return ok();
  });
}

void start_queued_background_tasks(StartQueue& queue, const StartServices& services, const TimeSource& time) {
  // Held for the whole pass, so two passes cannot pick the same queued row, and close cannot slip
  // in between the check below and a start.
  qv::MutexLock control(queue.task_control_lock());
  if (queue.closed()) return;
  auto read_limit = [&] {
    return background_task_limit(queue.ports.hooks != nullptr ? queue.ports.hooks->tasks_max()
                                                              : settings::load_settings().background_tasks_max);
  };
  // The limit is at least one, so with nothing running the settings are read only once a
  // task waits: most passes (one after every turn) find the queue empty.
  std::optional<std::uint32_t> limit;
  if (queue.running_task_count() > 0) limit = read_limit();
  // An unset limit means that nothing was running, so the first round may always look for a task.
  // The limit is then read before that task is handled and stays fixed for the rest of the pass.
  while (!limit || queue.running_task_count() < *limit) {
    auto task = oldest_queued(queue.tasks());
    if (!task) break;
    if (!limit) limit = read_limit();
    auto request = queue.take_run_request(task->id);
    if (!request) {
      fail_task(queue, *task, kNotPreparedDetail, services, time);
      // A task failed here was never marked running, so it uses up no place under the limit.
      continue;
    }
    // The task is in the running table before this returns, so the loop condition counts it: with
    // a limit of 2 and one running, one start makes it 2 and the pass ends. A failed start unmarks
    // it, and the place is free again.
    start_task(queue, std::move(*task), std::move(*request), services, time);
  }
}

}  // namespace qv::background
