#pragma once
// The background watchdog: every minute it looks at the running tasks, and a task whose
// thread has not gained a message for more than ten minutes is stopped; its runner then ends
// it "failed" with the watchdog's sentence. The watchdog never writes the task row.
//
// Thread safety: `watchdog_check` may run on any thread; each registry is locked for one
// lookup or change, and the store and the chat are read outside every lock.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "app/background/registries.h"
#include "app/background/start_queue.h"

namespace qv::background {

inline constexpr std::int64_t kWatchdogPeriodMs = 60'000;
inline constexpr std::int64_t kStallLimitMs = 600'000;

struct WatchdogServices {
  StartQueue* queue = nullptr;                 // required
  BackgroundRegistries* registries = nullptr;  // required
  // The number of messages a provider request would carry for the thread.
  std::function<std::size_t(const std::string& child_key)> message_count;
  std::function<void(const BackgroundTask&)> stop_processes;  // the task's child processes
  std::function<void(std::string_view line)> log;
};

// One check at `now_ms`.
void watchdog_check(const WatchdogServices& s, std::int64_t now_ms);

}  // namespace qv::background
