#pragma once
// The routine scheduler: one thread that runs a pass 5 seconds after it starts and then 20
// seconds after the end of each pass. A pass starts the webhook listener when a webhook
// trigger exists, starts the due routines, turns due trigger events into runs and polls the
// due poll triggers, then hands the check-backs their turn. Parts that know new work waits ask for a pass at once.
//
// Thread safety: `routine_scheduler_pass` may be called from any thread; the services' pass
// lock, shared by their copies, lets one pass run at a time and the others return at once. `RoutineScheduler`'s
// wake flag and stop flag are guarded by its mutex.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/mutex.h"
#include "app/routines/poll.h"
#include "app/routines/runs.h"

namespace qv::routines {

inline constexpr std::int64_t kMissedAfterMs = 43'200'000;  // 12 hours
inline constexpr std::string_view kMissedDetail = "Missed by more than 12 hours, skipped.";

struct SchedulerServices {
  RunServices runs;
  PollServices poll;
  // What the pass asks around it; none: never paused, no quiet hours, no listener and no
  // check-backs.
  std::shared_ptr<const SchedulerHost> host;
  // Held across one pass; every copy of these services shares it, so the scheduler that owns
  // them runs one pass at a time.
  std::shared_ptr<std::mutex> pass_lock = std::make_shared<std::mutex>();
};

// One pass; success also when another pass holds the lock, everything is paused, the
// local time is inside quiet hours or there is no routines.db yet (the pass leaves it so).
Result<void> routine_scheduler_pass(const SchedulerServices& services);

struct SchedulerTiming {
  std::chrono::milliseconds first{5'000};
  std::chrono::milliseconds between{20'000};
};

// The scheduler thread; stopped and joined when destroyed.
class RoutineScheduler {
 public:
  using Timing = SchedulerTiming;
  explicit RoutineScheduler(SchedulerServices services, Timing timing = Timing());
  ~RoutineScheduler();
  RoutineScheduler(const RoutineScheduler&) = delete;
  RoutineScheduler& operator=(const RoutineScheduler&) = delete;

  // A pass as soon as the thread is free; asked during a pass, one more pass follows it.
  void request_pass();

 private:
  void loop();

  const SchedulerServices services_;
  const Timing timing_;
  qv::Mutex mu_;
  qv::CondVar wake_;
  bool wanted_ GUARDED_BY(mu_) = false;
  bool stopping_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// Where a webhook, a finished run or a coding agent's stop asks for a pass: managed state that
// points at the scheduler while it runs, so a request before it starts or after it stopped
// does nothing.
class PassRequests final : public PassRequester {
 public:
  void attach(RoutineScheduler* scheduler);  // null detaches
  void request() override;

 private:
  qv::Mutex mu_;
  RoutineScheduler* scheduler_ GUARDED_BY(mu_) = nullptr;
};

}  // namespace qv::routines
