#pragma once
// A time source with the real clocks whose sleeps and waits return at once: for tests that
// run retry waits and held lines without sleeping and still read the time of day.

#include <chrono>
#include <cstdint>

#include "app/async/time_source.h"

namespace qv::test {

class InstantSleeps final : public TimeSource {
 public:
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return system_time().steady(); }
  Task<void> sleep(std::chrono::nanoseconds) const override { co_return; }
  void wait(std::chrono::nanoseconds) const override {}
};

}  // namespace qv::test
