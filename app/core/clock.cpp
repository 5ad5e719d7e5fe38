#include "app/core/clock.h"

#include <atomic>

namespace qv {

std::uint64_t unix_ms_of(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // duration_cast truncates toward zero, so -0.9 ms becomes 0 as the clamp wants.
  return ms <= 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t now_unix_ms() { return unix_ms_of(std::chrono::system_clock::now()); }

}  // namespace qv
