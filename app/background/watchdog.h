#pragma once
// The background watchdog: every minute it looks at the running tasks, and a task whose
// thread has not gained a message for more than ten minutes is stopped; its runner then ends
// it "failed" with the watchdog's sentence. The watchdog never writes the task row.
//
// Thread safety: `watchdog_check` may run on any thread; each registry is locked for one
// lookup or change, and the store and the chat are read outside every lock.

#include <cstddef>
#include <cstdint>
#include <string>

#include "app/background/registries.h"
#include "app/background/ports.h"
#include "app/background/start_queue.h"
#include "app/core/log.h"

namespace qv::background {

inline constexpr std::int64_t kWatchdogPeriodMs = 60'000;
inline constexpr std::int64_t kStallLimitMs = 600'000;

struct WatchdogServices {
  StartQueue* queue = nullptr;                 // required
  BackgroundRegistries* registries = nullptr;  // required
  const ThreadActivity* threads = nullptr;     // none: every thread counts no message
  const TaskSteering* steering = nullptr;      // stops the task's child processes; none: left running
  const LogSink* log = &app_log();
};

// One check at `now_ms`.
void watchdog_check(const WatchdogServices& s, std::int64_t now_ms);

}  // namespace qv::background
