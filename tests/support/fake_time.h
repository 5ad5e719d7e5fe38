#pragma once
// A time source a test moves on by hand: every sleep and wait returns at once after moving
// both clocks on by its length, and is recorded.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <vector>

#include "app/async/time_source.h"

namespace qv::test {

class FakeTime final : public TimeSource {
 public:
  explicit FakeTime(std::uint64_t unix_ms = 1'767'225'600'000) : unix_ms_(unix_ms) {}

  std::uint64_t unix_ms() const override { return unix_ms_.load(); }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(steady_ns_.load()));
  }
  Task<void> sleep(std::chrono::nanoseconds d) const override {
    pass(d);
    co_return;
  }
  void wait(std::chrono::nanoseconds d) const override { pass(d); }

  void advance(std::chrono::nanoseconds d) const {
    steady_ns_ += d.count();
    unix_ms_ += static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }
  void set_unix_ms(std::uint64_t ms) const { unix_ms_ = ms; }
  // The sleeps and waits asked for, oldest first.
  std::vector<std::chrono::nanoseconds> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  void pass(std::chrono::nanoseconds d) const {
    {
      std::lock_guard lock(mu_);
      waits_.push_back(d);
    }
    advance(d);
  }

  mutable std::atomic<std::uint64_t> unix_ms_;
  mutable std::atomic<std::int64_t> steady_ns_{1'000'000'000};
  mutable std::mutex mu_;
  mutable std::vector<std::chrono::nanoseconds> waits_;
};

}  // namespace qv::test
