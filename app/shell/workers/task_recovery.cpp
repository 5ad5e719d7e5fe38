/*
 * Closes the tasks that the previous run left unfinished and queues a narrow set of them again.
 * Recovery makes two passes over one list: the first writes the interrupted state to the store and
 * to the copies in memory, the second sends events and notes and decides about resuming.
 * Requeueing reads the task from the store again, so it depends on the close having been written
 * there. Store errors while closing or marking a task are logged, and the pass goes on.
 */
#include "app/core/ids.h"
#include "app/shell/workers/task_recovery.h"

#include <vector>

#include <fmt/format.h>

#include "app/core/log.h"

namespace qv::shell::workers {

namespace {

using background::BackgroundTask;

constexpr std::string_view kInterrupted = "interrupted";
constexpr std::string_view kNoRunPreparation = "Background runs cannot be prepared in this build.";

// A scheduled task is closed like the others but is no candidate, so it gets neither a resume
// attempt nor an interrupted note and check-in.
bool is_candidate(std::string_view status) {
  return status == "queued" || status == "running" || status == "cancelling";
}

std::int64_t now_of(const TimeSource& time) { return static_cast<std::int64_t>(time.unix_ms()); }

void close_in_store(background::TasksStore& tasks, const std::string& id, std::int64_t now) {
  if (auto r = background::close_interrupted_task(tasks, id, now); !r)
    log_line("ui  background task {} not closed: {}", id, r.error().message);
}

// The once-only check: the row is still there and has never been resumed.
bool never_resumed(background::TasksStore& tasks, const std::string& id) {
  auto fresh = background::task_never_resumed(tasks, id);
  if (!fresh) log_line("ui  background task {} not checked for resuming: {}", id, fresh.error().message);
  // A failed check counts as already resumed: on a store error the task stays interrupted rather
  // than risk a second resume.
  return fresh.value_or(false);
}

void mark_resumed(background::TasksStore& tasks, const std::string& id) {
  if (auto r = background::mark_task_resumed(tasks, id); !r)
    log_line("ui  background task {} not marked resumed: {}", id, r.error().message);
}

void post(const RecoveryServices& s, const BackgroundTask& task, std::string_view note) {
  if (s.notes != nullptr) s.notes->post_note(task, note);
}

void not_resumed(const RecoveryServices& s, const BackgroundTask& task) {
  post(s, task, kInterruptedNote);
  if (s.notes != nullptr) s.notes->raise_checkin(task);
}

void task_changed(const RecoveryServices& s, const BackgroundTask& task) {
  if (s.events != nullptr) background::emit_background_task_changed(*s.events, task);
}

}  // namespace

std::string next_subagent_key(std::string_view parent_key) {
  return fmt::format("{}#subagent:{}", parent_key, next_id_number());
}

// The run is prepared before the store is changed, so when preparation fails the task keeps its
// old status. What preparation returns is called only after the requeue has succeeded.
Result<void> queue_task_again(background::TasksStore& tasks, std::string_view task_id, const RecoveryServices& services,
                              const TimeSource& time) {
  auto fresh = background::load_background_task(tasks, task_id);
  if (!fresh) return std::move(fresh).error();
  // Tested on the row just read, not on the caller's copy, so a task that is already queued or
  // running is refused.
  if (fresh->status != "interrupted" && fresh->status != "cancelled" && fresh->status != "failed")
    return fail(std::string(kRetryRefused));
  if (services.runs == nullptr) return fail(std::string(kNoRunPreparation));

  std::string key = next_subagent_key(fresh->parent_key);
  auto store_request = services.runs->prepare_run(*fresh, key);
  if (!store_request) return std::move(store_request).error();

  std::int64_t now = now_of(time);
  if (auto queued = background::requeue_task(tasks, fresh->id, key, now); !queued) return std::move(queued).error();
  // Brings the local copy in line with the requeued row, because this copy is what the change
  // event carries. Traces of the earlier run, such as its result and end time, are cleared.
  fresh->child_key = key;
  fresh->status = "queued";
  fresh->detail.reset();
  fresh->result.reset();
  fresh->started_at.reset();
  fresh->ended_at.reset();
  fresh->updated_at = now;

  // The returned function may be empty, and calling an empty `std::function` throws, hence the
  // test.
  if (*store_request) (*store_request)();
  task_changed(services, *fresh);
  log_line("ui  watchdog resumed background task {}", fresh->id);
  return ok();
}

void recover_background_tasks(background::TasksStore& tasks, const RecoveryServices& services, const TimeSource& time) {
  auto listed = background::list_unfinished_background_tasks(tasks);
  // With no list there is nothing to work on, so no task is closed, announced or resumed.
  if (!listed) return;

  // Every listed task is closed before any is queued again: queueing one starts the queue,
  // which must not meet another one of the last run still marked queued with nothing to run.
  struct Closed {
    BackgroundTask task;
    bool candidate = false;
  };
  std::vector<Closed> closed;
  closed.reserve(listed->size());
  for (auto& task : *listed) {
    // A skipped task never enters `closed`, so the second pass sends nothing about it either.
    if (services.runs != nullptr && services.runs->started_in_this_run(task)) continue;
    // Has to be read before the status is overwritten below, since "interrupted" is not a
    // candidate status.
    const bool candidate = is_candidate(task.status);
    std::int64_t now = now_of(time);
    close_in_store(tasks, task.id, now);
    // The copy is updated even if the store write was only logged as failed. Should the row still
    // say "running", the requeue's own read refuses it and the task is treated as not resumed.
    task.status = std::string(kInterrupted);
    task.detail = std::string(kInterruptedDetail);
    task.ended_at = now;
    task.updated_at = now;
    closed.push_back({std::move(task), candidate});
  }

  for (auto& [task, candidate] : closed) {
    // Sent before any queueing again, so the last event a window gets is the task's real state.
    task_changed(services, task);

    if (candidate) {
      const std::int64_t now = task.updated_at;  // when it was closed
      // The window includes its end: a task created at 1,000,000 and closed at 87,400,000 is
      // exactly 86,400,000 ms old and still qualifies, one millisecond more does not. The store is
      // asked last, only when the cheaper tests have passed.
      bool resume = !task.routine_id && now - task.created_at <= kResumeWindowMs && never_resumed(tasks, task.id);
      if (resume) {
        // Marked before queueing, so an attempt that then fails, or is cut off by another exit,
        // has still used up the task's one resume.
        mark_resumed(tasks, task.id);
        auto queued = queue_task_again(tasks, task.id, services, time);
        if (queued) {
          // `task` is still the interrupted copy here, because requeueing changed only its own
          // fresh one.
          post(services, task, kResumedNote);
        } else {
          log_line("ui  watchdog could not resume {}: {}", task.id, queued.error().message);
          not_resumed(services, task);
        }
      } else {
        not_resumed(services, task);
      }
    }

    // Reached by resumed tasks too, but those have no routine id, as the test above requires.
    if (services.notes != nullptr) services.notes->finish_routine_run(task.routine_id, kInterrupted, task.detail);
    log_line("ui  background task interrupted by restart: {}", task.id);
  }
}

RecoveryServices recovery_services(ipc::EventSink& events) { return RecoveryServices{.events = &events}; }

}  // namespace qv::shell::workers
