#pragma once
// The live state of threads whose turn is running: the run id, the key under which the
// turn's first line is written, and the first line once said; and the tool kinds withheld
// from a thread's turns. Turn preparation reads them for the message markers and the tool
// list; the opening of a chat turn registers the live state. One `ThreadStates` belongs to
// the chat engine's `Chat`.
//
// Thread safety: every member may be called from any thread. The two maps have a mutex
// each, held only for one lookup or change and never together.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/thread_annotations.h"

namespace qv::chat {

struct ThreadState {
  std::string run_id;
  std::string opening_key;  // "opening-{}" with the thread key
  std::optional<std::string> first_line;
};

class ThreadStates {
 public:
  void put(std::string_view thread_key, ThreadState state);
  std::optional<ThreadState> find(std::string_view thread_key) const;
  void remove(std::string_view thread_key);

  // The tool kinds left out of the thread's turns until cleared.
  void set_withheld_tools(std::string_view thread_key, std::vector<std::uint8_t> kinds);
  void clear_withheld_tools(std::string_view thread_key);
  std::optional<std::vector<std::uint8_t>> withheld_tools(std::string_view thread_key) const;

 private:
  mutable std::mutex states_mu_;
  std::map<std::string, ThreadState, std::less<>> states_ GUARDED_BY(states_mu_);
  mutable std::mutex withheld_mu_;
  std::map<std::string, std::vector<std::uint8_t>, std::less<>> withheld_ GUARDED_BY(withheld_mu_);
};

// Removes the thread's live state when released (the opening record of a chat turn).
class LiveStateKeyGuard {
 public:
  LiveStateKeyGuard(ThreadStates& states, std::string thread_key) : states_(&states), key_(std::move(thread_key)) {}
  LiveStateKeyGuard(LiveStateKeyGuard&& other) noexcept : states_(other.states_), key_(std::move(other.key_)) {
    other.key_.reset();
  }
  LiveStateKeyGuard& operator=(LiveStateKeyGuard&&) = delete;
  LiveStateKeyGuard(const LiveStateKeyGuard&) = delete;
  ~LiveStateKeyGuard() { release(); }
  void release() {
    if (key_) states_->remove(*key_);
    key_.reset();
  }

 private:
  ThreadStates* states_;
  std::optional<std::string> key_;
};

}  // namespace qv::chat
