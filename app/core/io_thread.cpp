#include "app/core/io_thread.h"

#include <execinfo.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <unordered_set>

#include <fmt/format.h>

namespace qv {

namespace {

thread_local bool t_io_thread = false;

#ifdef QV_IO_THREAD_CHECK
enum class Watch { off, report, abort };

// Off unless the environment asks, so a person's own build stays quiet; the test scripts
// ask for reports.
Watch watch() {
  static const Watch mode = [] {
    const char* v = std::getenv("QV_IO_THREAD_CHECK");
    if (v == nullptr || *v == '\0' || std::strcmp(v, "off") == 0 || std::strcmp(v, "0") == 0) return Watch::off;
    return std::strcmp(v, "abort") == 0 ? Watch::abort : Watch::report;
  }();
  return mode;
}

// A site is its few innermost frames; one report each, so a hot loop on an I/O thread
// neither floods the output nor pays for the whole stack on every statement.
bool seen_before(void* const* frames, int count) {
  static std::mutex mu;
  static std::unordered_set<std::uint64_t> seen;
  std::uint64_t hash = 1469598103934665603ull;
  for (int i = 0; i < count; ++i) hash = (hash ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ull;
  std::lock_guard lock(mu);
  return !seen.insert(hash).second;
}
#endif

}  // namespace

void mark_io_thread() { t_io_thread = true; }

bool on_io_thread() { return t_io_thread; }

void assert_not_io_thread([[maybe_unused]] std::string_view what) {
#ifdef QV_IO_THREAD_CHECK
  if (!t_io_thread) return;
  const Watch mode = watch();
  if (mode == Watch::off) return;
  std::array<void*, 8> near{};
  const int near_count = ::backtrace(near.data(), static_cast<int>(near.size()));
  if (mode == Watch::report && seen_before(near.data(), near_count)) return;
  std::array<void*, 24> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  const std::string line = fmt::format("I/O thread blocked: {} on a runtime I/O thread\n", what);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::backtrace_symbols_fd(frames.data(), count, STDERR_FILENO);
  if (mode == Watch::abort) std::abort();
#endif
}

}  // namespace qv
