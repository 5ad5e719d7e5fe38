#pragma once
// Wall-clock helpers. Safe from any thread, before anything else exists.

#include <chrono>
#include <cstdint>
#include <functional>

namespace qv {

// Wall clock in Unix milliseconds; 0 for any time before 1970. Not monotonic.
std::uint64_t now_unix_ms();

// Milliseconds for a time point, with the same clamp at 1970.
std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t);

// A clock that code under test can replace. Production code takes a `Clock` where
// it waits on or compares wall time, so tests advance time instead of sleeping.
struct Clock {
  std::function<std::uint64_t()> now_ms = now_unix_ms;
};

}  // namespace qv
