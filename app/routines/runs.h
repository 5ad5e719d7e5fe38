#pragma once
// Routine runs: each run becomes a background task of the routine's companion. This is the
// bookkeeping around a run (the pending run of each routine, its `routine_history` row, the
// retries of a failed run), the events step that turns due trigger events into runs, and
// the run a person or a companion asks for at once.
//
// Thread safety: the pending-run table belongs to the run services and their copies, behind
// its own lock, held for one put, read or take; every other step opens its own connection and may run on any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/time_source.h"
#include "app/core/log.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/core/sqlite.h"
#include "app/routines/ports.h"
#include "app/routines/store.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::routines {

inline constexpr std::string_view kRoutineRunParagraph =
    "\n\nThis is a scheduled routine run. The user is not present in this conversation. Do not ask a question; use "
    "the routine instruction and the tools available for this turn, and finish with a concrete result or a concrete "
    "blocker.";
inline constexpr std::string_view kRoutineAcknowledgment = "Routine started.";
inline constexpr std::int64_t kHistoryKeptMs = 5'356'800'000;  // 62 days
inline constexpr std::size_t kPayloadPromptChars = 12'288;
inline constexpr std::int64_t kRetryAfterFirstMs = 60'000;
inline constexpr std::int64_t kRetryAfterSecondMs = 300'000;
inline constexpr std::int64_t kMaxRetries = 2;
inline constexpr std::size_t kEventsPerPass = 50;

// The run of a routine under way.
struct PendingRoutineRun {
  std::string payload;
  std::string source;
  std::int64_t attempts = 0;
  std::optional<std::int64_t> history_id;
};

// One pending run per routine, shared by every copy of the `RunServices` that made it.
struct PendingRuns {
  qv::Mutex mu;
  std::map<std::string, PendingRoutineRun, std::less<>> runs GUARDED_BY(mu);
};

struct RunServices {
  // routines.db; the program's store, or one these services and their copies share.
  std::shared_ptr<const RoutinesStore> store = std::make_shared<const RoutinesStore>();
  // Where a run becomes a background task. None: "Routine runs cannot start in this version
  // of Quonvelli. No action was taken."
  std::shared_ptr<const RoutineTasks> tasks;
  ipc::EventSink* events = nullptr;
  const TimeSource* time = &system_time();
  const LogSink* log = &app_log();
  std::shared_ptr<PendingRuns> pending = std::make_shared<PendingRuns>();
};

std::int64_t run_now_ms(const RunServices& services);
void run_log(const RunServices& services, std::string_view line);

// The routine's prompt with the trigger's payload fenced as outside content and the retry
// note; a payload can never close its fence early.
std::string routine_run_prompt(std::string_view prompt, std::string_view source, std::string_view payload,
                               std::int64_t attempts);

// Whether a task of the routine is queued, running or cancelling, from tasks.db: a store that
// cannot be opened counts as not busy, a failed query as busy.
bool count_routine_tasks(std::string_view routine_id);
// The same count for a check-back's look, which waits whenever the count cannot be made: a
// store that cannot be opened counts as busy too.
bool routine_tasks_busy_or_unknown(std::string_view routine_id);

// The history row "queued" (its failure leaves the run without one), the prune of rows older
// than 62 days, and the pending run that replaces any earlier one of the routine.
void record_routine_run_start(const RunServices& services, Db& db, std::string_view routine_id,
                              std::string_view source, std::string_view payload, std::int64_t attempts,
                              std::int64_t now_ms);

// The routine's bookkeeping when its run changes status: the routine row, the history row,
// a retry of a failed or interrupted run (at most two), and `routine-changed`. Ids of
// check-backs ("check:...") are left alone.
void finish_routine_run(const RunServices& services, std::string_view routine_id, std::string_view status,
                        const std::optional<std::string>& detail);

// Starts a run of `routine` as it is given (its prompt may carry a payload); the task id.
Result<std::string> start_routine_run(const RunServices& services, const Routine& routine);

// The run asked for at once; the routine as changed. Nothing is recorded when it cannot start.
Result<Routine> run_routine_now(const RunServices& services, std::string_view id);

// Up to 50 due events, oldest due first: each starts one run unless its routine is gone,
// paused (the event is dropped) or busy (it waits).
void routine_events_step(const RunServices& services, Db& db, std::int64_t now_ms);

// The pending run of a routine, for tests and the scheduler's view.
std::optional<PendingRoutineRun> pending_routine_run(const RunServices& services, std::string_view routine_id);

// The running program's run services, set once at start when its chat path is wired; the
// routine tool and the channels run a routine at once through them. Before that a run has
// the store alone, and `run_routine_now` refuses it as it refuses any run without a start.
//
// Thread safety: the services are set and copied out under the lock; a run uses its copy.
class LiveRuns {
 public:
  explicit LiveRuns(std::shared_ptr<const RoutinesStore> store) : store_(std::move(store)) {}
  const std::shared_ptr<const RoutinesStore>& store() const { return store_; }
  void set(RunServices services);
  Result<Routine> run_now(std::string_view id) const;

 private:
  const std::shared_ptr<const RoutinesStore> store_;
  mutable qv::Mutex mu_;
  std::optional<RunServices> runs_ GUARDED_BY(mu_);
};

// The run at once through `live`; without it, on services of their own.
Result<Routine> run_routine_now(const LiveRuns* live, std::string_view id);

}  // namespace qv::routines
