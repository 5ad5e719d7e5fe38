/*
 * Moves raw bytes between the standard descriptors and memory, retrying calls that a signal
 * interrupts and coping with short reads and writes.
 */
#include "hook/src/main/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace qv::hook {

InputBytes read_stdin(std::size_t limit) {
  InputBytes in;
  constexpr std::size_t kChunk = 65536;
  while (in.bytes.size() < limit) {
    const std::size_t old = in.bytes.size();
    const std::size_t want = std::min(kChunk, limit - old);
    in.bytes.resize(old + want);
    const ssize_t n = ::read(STDIN_FILENO, in.bytes.data() + old, want);
    if (n < 0 && errno == EINTR) {
      in.bytes.resize(old);
      continue;
    }
    // Shrinks the string to what arrived, so the zero bytes added by the resize above do not reach
    // the caller.
    in.bytes.resize(old + (n > 0 ? static_cast<std::size_t>(n) : 0));
    if (n < 0) in.ok = false;
    if (n <= 0) break;
  }
  return in;
}

void write_stdout(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace qv::hook
