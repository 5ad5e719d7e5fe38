#pragma once
// The runner of one background task: on the task's own thread it drives the task's turn,
// then settles the outcome (paused, cancelled, failed or completed), stores it, announces
// it, hands the result to its conversation and lets the next queued task start.
//
// The turn and the deliveries belong to other areas; they come in as `RunnerServices`, an
// unset one is skipped.
//
// Thread safety: `run_background_task` runs on a runner thread; the registries and the
// queue it touches have their own locks, each held for one step, never two at once.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/time_source.h"
#include "app/background/check_back_look.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/result.h"

namespace qv::background {

inline constexpr std::string_view kWatchdogStopText =
    "Stopped by the watchdog: the task made no progress for 10 minutes.";
inline constexpr std::string_view kTurnStoppedText = "Stopped by the user.";
inline constexpr std::string_view kCancelledDetail = "Cancelled by the user.";
inline constexpr std::string_view kPausedDetail = "Paused.";
inline constexpr std::string_view kUnfinishedReport = "The background work did not finish.";

struct RunnerServices {
  StartQueue* queue = nullptr;                 // required
  // None: no pause or watchdog stop is told apart, and no check-back records a look.
  BackgroundRegistries* registries = nullptr;
  StartServices start;                         // the pass at the end (and the routine hook)
  // "background-task-changed" and "chat-progress"; null: untold.
  ipc::EventSink* events = nullptr;
  // None: no waiting text is dropped, no step read, nothing delivered and no conversation told.
  const RunConversation* conversation = nullptr;
  // This run's own: a run that completed without a stop being asked, with its reply, before
  // the outcome is stored (the shared memory captures it under the consent the run began with).
  std::function<void(const BackgroundTask& final_copy, const std::string& reply)> completed;
  const LogSink* log = &app_log();
  const TimeSource* time = &system_time();
};

// The turn of the task: its reply, or the error text.
using BackgroundTurn = std::function<Result<std::string>()>;

struct RunOutcome {
  std::string status;  // "cancelled", "failed" or "completed"
  std::string text;
  bool operator==(const RunOutcome&) const = default;
};

// How a run that was not paused ended: a watchdog stop first, then the turn's own result,
// read with whether a stop was asked of it.
RunOutcome settle_run_outcome(bool stalled, bool stop_requested, const Result<std::string>& turn);

// The progress entry of a task for "chat-progress"; `now_ms` stands in for a missing end, and
// `surface` is where the entry belongs (null when none).
OrderedJson background_progress_entry(const BackgroundTask& task, std::string_view phase,
                                      std::optional<std::string_view> text, std::int64_t now_ms,
                                      const std::optional<std::string>& surface = std::nullopt);

// "room:{id}" or "group:{id}" for a task a room or group turn handed over (its origin by the
// task's id while it runs, else still by its child key); none for any other.
std::optional<std::string> background_task_surface(const BackgroundRegistries& registries, const BackgroundTask& task);
// The same without the registries: none.
std::optional<std::string> background_task_surface(const BackgroundRegistries* registries, const BackgroundTask& task);

// Each step as a JSON object marked with "workerTaskId" (the task's id); a step that is not
// an object is left out.
std::vector<OrderedJson> mark_worker_steps(std::vector<OrderedJson> steps, std::string_view task_id);

// Runs `running` (status "running") to its end. `run_flag` is the task's flag in the running
// table: cleared means a stop was asked.
void run_background_task(const RunnerServices& s, BackgroundTask running, const std::atomic<bool>& run_flag,
                         const BackgroundTurn& turn);

}  // namespace qv::background
