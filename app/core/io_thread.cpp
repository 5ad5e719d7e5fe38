/*
 * Keeps a flag per thread and, in builds with the check, reports blocking work done on a flagged
 * thread. mark_io_thread sets the flag and nothing here clears it. On a hit, the check captures
 * the call stack, drops a stack already reported, writes the rest to stderr, and aborts if the
 * environment asks for it.
 */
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
bool abort_on_hit() {
  const char* mode = std::getenv("QV_IO_THREAD_CHECK");
  return mode != nullptr && std::strcmp(mode, "abort") == 0;
}

// A site is its call stack; one report each, so a hot path does not flood the output.
bool first_report(void* const* frames, int count) {
  static std::mutex mu;
  static std::unordered_set<std::uint64_t> seen;
  std::uint64_t hash = 1469598103934665603ull;
  for (int i = 0; i < count; ++i) hash = (hash ^ reinterpret_cast<std::uintptr_t>(frames[i])) * 1099511628211ull;
  std::lock_guard lock(mu);
  return seen.insert(hash).second;
}
#endif

}  // namespace

void mark_io_thread() { t_io_thread = true; }

bool on_io_thread() { return t_io_thread; }

void assert_not_io_thread([[maybe_unused]] std::string_view what) {
#ifdef QV_IO_THREAD_CHECK
  if (!t_io_thread) return;
  std::array<void*, 24> frames{};
  const int count = ::backtrace(frames.data(), static_cast<int>(frames.size()));
  const bool abort_now = abort_on_hit();
  // With abort on, a stack seen before is reported again, so the report still comes before the
  // process ends.
  if (!first_report(frames.data(), count) && !abort_now) return;
  const std::string line = fmt::format("I/O thread blocked: {} on a runtime I/O thread\n", what);
  (void)!::write(STDERR_FILENO, line.data(), line.size());
  ::backtrace_symbols_fd(frames.data(), count, STDERR_FILENO);
  if (abort_now) std::abort();
#endif
}

}  // namespace qv
