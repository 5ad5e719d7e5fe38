#pragma once
// A time source a test scripts part by part: the sleeps, the steady clock and the wall clock
// each run the test's function when it gave one, and are the system's otherwise. For fixtures
// whose sleep does more than move time on (waits for a signal, ends a loop, counts the waits);
// `FakeTime` serves the ones that only need time to pass.
//
// Thread safety: set the functions before the code under test runs; they may then be called
// from any thread.

#include <chrono>
#include <cstdint>
#include <functional>

#include "app/async/time_source.h"

namespace qv::test {

class ScriptedTime final : public TimeSource {
 public:
  std::function<Task<void>(std::chrono::milliseconds)> on_sleep;
  std::function<std::chrono::steady_clock::time_point()> on_steady;
  std::function<std::int64_t()> on_unix_ms;

  std::uint64_t unix_ms() const override {
    return on_unix_ms ? static_cast<std::uint64_t>(on_unix_ms()) : system_time().unix_ms();
  }
  std::chrono::steady_clock::time_point steady() const override {
    return on_steady ? on_steady() : system_time().steady();
  }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    if (on_sleep) return on_sleep(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    return system_time().sleep(d);
  }
  void wait(std::chrono::nanoseconds d) const override { system_time().wait(d); }
};

}  // namespace qv::test
