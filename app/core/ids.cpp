#include "app/core/ids.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "app/core/clock.h"

namespace qv {

std::uint64_t next_id_number() {
  static std::atomic<std::uint64_t> counter{now_unix_ms()};
  return counter.fetch_add(1, std::memory_order_relaxed);
}

std::string new_id(std::string_view prefix) {
  // The ids of every prefix share one count of the ids made in this run, from 0; the time and
  // the process id before it keep them apart across runs.
  static std::atomic<std::uint64_t> made{0};
  return fmt::format("{}-{}-{}-{}", prefix, now_unix_ms(), static_cast<long>(::getpid()),
                     made.fetch_add(1, std::memory_order_relaxed));
}

}  // namespace qv
