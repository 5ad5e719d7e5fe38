#pragma once
// Tasks a companion turn hands to the background wait in "scheduled" until the turn has
// told the person about them: the turn's acknowledgment queues them and runs a start pass;
// a turn that ends without one (it was stopped) cancels them and drops their prepared runs.
//
// Thread safety: both operations may run on any thread; they use the store and the start
// queue's tables, each for one step.

#include <functional>
#include <string>
#include <string_view>

#include "app/async/time_source.h"
#include "app/background/start_queue.h"
#include "app/core/json.h"
#include "app/core/log.h"

namespace qv::background {

inline constexpr std::string_view kAbandonedDetail = "The turn ended before its acknowledgment.";

// The windows' side of an acknowledgment.
struct ScheduleServices {
  // "background-scheduled" with {conversationId, runId, task}, "background-task-changed",
  // and the events of the pass that follows; null: untold, the pass's to the queue's hooks.
  ipc::EventSink* events = nullptr;
  const LogSink* log = &app_log();
};

// Queues the turn's scheduled tasks, oldest first, announcing each that moved, then runs
// one start pass (also when none moved).
void schedule_background_tasks(StartQueue& queue, std::string_view run_id, const ScheduleServices& services,
                               const TimeSource& time = system_time());

// Cancels the turn's scheduled tasks quietly and drops their prepared runs.
void abandon_unacknowledged_tasks(StartQueue& queue, std::string_view run_id, const TimeSource& time = system_time(),
                                  const LogSink& log = app_log());

// Owned by one companion turn: the first `acknowledge` queues its tasks; dropped without
// one, it abandons them.
class BackgroundAckGuard {
 public:
  using Step = std::function<void(const std::string& run_id)>;
  BackgroundAckGuard(std::string run_id, Step acknowledge, Step abandon)
      : run_id_(std::move(run_id)), acknowledge_(std::move(acknowledge)), abandon_(std::move(abandon)) {}
  BackgroundAckGuard(const BackgroundAckGuard&) = delete;
  BackgroundAckGuard& operator=(const BackgroundAckGuard&) = delete;
  ~BackgroundAckGuard();

  void acknowledge();
  bool acknowledged() const { return acknowledged_; }

 private:
  std::string run_id_;
  Step acknowledge_;
  Step abandon_;
  bool acknowledged_ = false;
};

}  // namespace qv::background
