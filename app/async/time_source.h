#pragma once
// The time a piece of code reads and waits on. Production code takes a `const TimeSource&`
// (default `system_time()`); a test hands in a fake that moves time on when asked, so no
// test sleeps:
//
//   explicit Poller(const TimeSource& time = system_time()) : time_(time) {}
//   co_await time_.sleep(std::chrono::seconds(5));   // a timer on the running executor
//   std::uint64_t at = time_.unix_ms();
//
// Thread safety: every member may be called from any thread at once.

#include <chrono>
#include <cstdint>

#include "app/async/task.h"

namespace qv {

class TimeSource {
 public:
  virtual ~TimeSource() = default;
  // The wall clock in Unix milliseconds; not monotonic.
  virtual std::uint64_t unix_ms() const = 0;
  virtual std::chrono::steady_clock::time_point steady() const = 0;
  // Waits on the current executor's timers without holding a thread.
  virtual Task<void> sleep(std::chrono::nanoseconds d) const = 0;
  // Blocks the calling thread; only for worker threads and the blocking pool.
  virtual void wait(std::chrono::nanoseconds d) const = 0;
};

// The real clocks and timers.
const TimeSource& system_time();

}  // namespace qv
