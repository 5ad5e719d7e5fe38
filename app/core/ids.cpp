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
  return fmt::format("{}-{}-{}-{}", prefix, now_unix_ms(), static_cast<long>(::getpid()), next_id_number());
}

}  // namespace qv
