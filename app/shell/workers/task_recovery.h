#pragma once
// Recovery of the background tasks that the last exit cut off: every scheduled, queued,
// running or cancelling task becomes "interrupted"; a young task that the user started
// (no routine, at most 24 hours old) is queued again once in its life under a new child key.
// Its conversation hears "I'm picking it back up." only once it is queued again; when that
// fails, or the task is not resumed, it hears "Ask me to continue." and a check-in is raised.
//
// Carrying a task on needs other areas (conversations, check-ins, routines, the delegated
// run). They come in as `RecoveryServices`; an unset one is skipped, and without the runs no
// task can be queued again.
//
// Runs once, on setup's thread, before the background watchdog starts.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/time_source.h"
#include "app/background/tasks.h"
#include "app/core/result.h"
#include "app/ipc/events.h"

namespace qv::shell::workers {

inline constexpr std::int64_t kResumeWindowMs = 86'400'000;
inline constexpr std::string_view kInterruptedDetail = "Quonvelli closed before this task finished.";
inline constexpr std::string_view kResumedNote = "The app closed before this task finished. I'm picking it back up.";
inline constexpr std::string_view kInterruptedNote = "The app closed before this task finished. Ask me to continue.";
inline constexpr std::string_view kRetryRefused = "Only a finished or interrupted task can be retried.";

// What a cut-off task's end tells the areas above: the note in its conversation, its
// check-in and its routine's run.
class RecoveryNotes {
 public:
  virtual ~RecoveryNotes() = default;
  // Puts the note into the task's conversation (the background result with status
  // "interrupted", then the task's outcome into its conversation).
  virtual void post_note(const background::BackgroundTask& task, std::string_view note) const = 0;
  // Raises the check-in of an interrupted task.
  virtual void raise_checkin(const background::BackgroundTask& task) const = 0;
  // Ends the routine run (routine absent for most tasks) with the status and detail.
  virtual void finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                                  const std::optional<std::string>& detail) const = 0;
};

// The runs of this process as the recovery meets them.
class RecoveryRuns {
 public:
  virtual ~RecoveryRuns() = default;
  // True for a task this run already started (the windows may send work before the recovery
  // runs); such a task is left alone.
  virtual bool started_in_this_run(const background::BackgroundTask& task) const = 0;
  // Prepares the delegated run of `task` under `child_key` (settings, companion, engine, key,
  // tools, instructions, session); on success returns what stores the run request and starts
  // the queued tasks, called once the task is queued again.
  virtual Result<std::function<void()>> prepare_run(const background::BackgroundTask& task,
                                                    const std::string& child_key) const = 0;
};

struct RecoveryServices {
  ipc::EventSink* events = nullptr;      // "background-task-changed" with the record; null: untold
  const RecoveryNotes* notes = nullptr;  // null: no note, no check-in, no routine run ended
  // Null: no task counts as started in this run, and none can be queued again.
  const RecoveryRuns* runs = nullptr;
};

// The next "{parent}#subagent:{n}" key; `n` comes from the process-wide counter that
// delegated children share.
std::string next_subagent_key(std::string_view parent_key);

// Queues `task_id` again (fresh read, status check, run preparation, the store update,
// then the start). The task's `resumed` mark is the caller's.
Result<void> queue_task_again(background::TasksStore& tasks, std::string_view task_id, const RecoveryServices& services, const TimeSource& time);

void recover_background_tasks(background::TasksStore& tasks, const RecoveryServices& services, const TimeSource& time = system_time());

// The change event to every window. The program adds the notes (the chat store is not this
// area's), the check-ins, the routine runs and the run preparation.
RecoveryServices recovery_services(ipc::EventSink& events);

}  // namespace qv::shell::workers
