#pragma once
// The routines' tests keep their time in a variable they move by hand and read the log lines
// back from a vector; these hand both to the services.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/time_source.h"
#include "app/core/log.h"

namespace qv::routines {

// The wall clock is `now`; sleeps and waits return at once.
class HeldClock final : public TimeSource {
 public:
  explicit HeldClock(const std::int64_t& now) : now_(&now) {}
  std::uint64_t unix_ms() const override { return static_cast<std::uint64_t>(*now_); }
  std::chrono::steady_clock::time_point steady() const override {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(*now_));
  }
  Task<void> sleep(std::chrono::nanoseconds) const override { co_return; }
  void wait(std::chrono::nanoseconds) const override {}

 private:
  const std::int64_t* now_;
};

// Appends each line to `lines`; one thread at a time.
class LinesLog final : public LogSink {
 public:
  explicit LinesLog(std::vector<std::string>& lines) : lines_(&lines) {}
  void line(std::string_view text) const override { lines_->emplace_back(text); }

 private:
  std::vector<std::string>* lines_;
};

}  // namespace qv::routines
