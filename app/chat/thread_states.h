#pragma once
// The live state of threads whose turn is running: the run id, the key under which the
// turn's first line is written, and the first line once said. Turn preparation reads it for
// the message markers and the tool list; the opening of a chat turn registers it.
//
// Thread safety: one process-wide registry behind one lock, held only for one lookup or
// change.

#include <optional>
#include <string>
#include <string_view>

namespace qv::chat {

struct ThreadState {
  std::string run_id;
  std::string opening_key;  // "opening-{}" with the thread key
  std::optional<std::string> first_line;
};

void put_thread_state(std::string_view thread_key, ThreadState state);
std::optional<ThreadState> thread_state(std::string_view thread_key);
void remove_thread_state(std::string_view thread_key);

// Removes the thread's live state when released (the opening record of a chat turn).
class LiveStateKeyGuard {
 public:
  LiveStateKeyGuard() = default;
  explicit LiveStateKeyGuard(std::string thread_key) : key_(std::move(thread_key)) {}
  LiveStateKeyGuard(LiveStateKeyGuard&& other) noexcept : key_(std::move(other.key_)) { other.key_.reset(); }
  LiveStateKeyGuard& operator=(LiveStateKeyGuard&&) = delete;
  LiveStateKeyGuard(const LiveStateKeyGuard&) = delete;
  ~LiveStateKeyGuard() { release(); }
  void release() {
    if (key_) remove_thread_state(*key_);
    key_.reset();
  }

 private:
  std::optional<std::string> key_;
};

}  // namespace qv::chat
