#pragma once
// A clock for the HTTP client's request limits (`HttpTestSeam::clock`): each wait first lets
// the request reach its peer, then moves the clock on by the whole wait at once, so a test
// sees a request that never answers stopped at its limit without waiting the limit out. Only
// for such requests: one that does answer races the clock, which has already moved on.
//
//   test::LimitClock clock([&] { return !peer.requests().empty(); });
//   services.client.test.clock = &clock.time;
//   ... the request fails with "took longer than 90 seconds"; clock.waits() == {90s}
//
// Thread safety: `reached` is called from the client's strand; the rest may be read anywhere.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "app/async/time_source.h"
#include "tests/support/scripted_time.h"

namespace qv::test {

class LimitClock {
 public:
  explicit LimitClock(std::function<bool()> reached) : reached_(std::move(reached)) {
    time.on_steady = [this] { return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load())); };
    time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      // A short real poll for the request's arrival, never the limit itself.
      for (int i = 0; i < 5000 && !reached_(); ++i) co_await system_time().sleep(std::chrono::milliseconds(2));
      {
        std::lock_guard lock(mu_);
        waits_.push_back(d);
      }
      steady_ns_ += std::chrono::nanoseconds(d).count();
    };
  }

  // The waits the limits asked for, oldest first.
  std::vector<std::chrono::milliseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

  ScriptedTime time;

 private:
  std::function<bool()> reached_;
  std::atomic<std::int64_t> steady_ns_{1'000'000'000};
  mutable std::mutex mu_;
  std::vector<std::chrono::milliseconds> waits_;
};

}  // namespace qv::test
