/*
 * The real time source: readings forward to the system clocks, `sleep` suspends on the runtime's
 * timer and `wait` blocks the calling thread.
 */
#include "app/async/time_source.h"

#include <thread>

#include "app/async/runtime.h"
#include "app/core/clock.h"

namespace qv {

namespace {

class SystemTime final : public TimeSource {
 public:
  std::uint64_t unix_ms() const override { return now_unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return std::chrono::steady_clock::now(); }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    co_await sleep_for(std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
  }
  void wait(std::chrono::nanoseconds d) const override { std::this_thread::sleep_for(d); }
};

}  // namespace

const TimeSource& system_time() {
  // Built once on the first call, even when several threads arrive together; it has no fields.
  static const SystemTime time;
  return time;
}

}  // namespace qv
