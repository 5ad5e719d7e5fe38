#pragma once
// The live state of threads whose turn is running: the run id, the key under which the
// turn's first line is written, and the first line once said; the abilities withheld
// from a thread's tools; and the reply mode of a thread's channel message. Turn preparation reads them for the message markers and the tool
// list; the opening of a chat turn registers the live state. One `ThreadStates` belongs to
// the chat engine's `Chat`.
//
// Thread safety: every member may be called from any thread. The maps have a mutex each,
// held only for one lookup or change and never together.

#include <atomic>
#include <cstdint>
#include <memory>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/reply_route.h"
#include "app/extension/ability.h"
#include "app/core/mutex.h"

namespace qv {
class StopSignal;
}

namespace qv::chat {

// A quick line still being written beside the thread's turn: `stop` set means the turn has
// spoken and the line must not be shown; `cancel` stops its model call.
struct QuickLineGuard {
  std::shared_ptr<std::atomic<bool>> stop;
  std::shared_ptr<StopSignal> cancel;
};

struct ThreadState {
  std::string run_id;
  std::string opening_key;  // "opening-{}" with the thread key
  std::optional<std::string> first_line;
  bool line_sent = false;  // send_message has said a line in this turn
  std::vector<QuickLineGuard> quick_lines;
};

class ThreadStates {
 public:
  void put(std::string_view thread_key, ThreadState state);
  std::optional<ThreadState> find(std::string_view thread_key) const;
  // Removing a live state stops its quick lines: its turn is over.
  void remove(std::string_view thread_key);

  // Keeps the guard with the thread's live state; false when the thread has none.
  bool add_quick_line(std::string_view thread_key, QuickLineGuard guard);
  // Takes the thread's quick lines out, leaving an empty list.
  std::vector<QuickLineGuard> take_quick_lines(std::string_view thread_key);
  // Sets `first_line` when the thread has a live state; a thread without one gets none.
  void set_first_line(std::string_view thread_key, std::string line);
  // Sets `first_line` while the live state belongs to `run_id`.
  void set_first_line_for_run(std::string_view thread_key, std::string_view run_id, std::string line);
  // Marks that a line of the turn was said, and tells whether it is the turn's first one after
  // its first line: the line that takes that first line's place.
  bool note_line_sent(std::string_view thread_key);

  // The abilities whose tools are left out of the thread's turns until cleared.
  void set_withheld_tools(std::string_view thread_key, std::vector<extension::ToolAbility> abilities);
  void clear_withheld_tools(std::string_view thread_key);
  std::optional<std::vector<extension::ToolAbility>> withheld_tools(std::string_view thread_key) const;

  // The reply mode decided for a channel message of the thread until its turn takes it;
  // `none` removes it, and `take_route` answers `none` when there is none.
  void set_route(std::string_view thread_key, ReplyRoute mode);
  ReplyRoute take_route(std::string_view thread_key);

 private:
  mutable qv::Mutex states_mu_;
  std::map<std::string, ThreadState, std::less<>> states_ GUARDED_BY(states_mu_);
  mutable qv::Mutex withheld_mu_;
  std::map<std::string, std::vector<extension::ToolAbility>, std::less<>> withheld_ GUARDED_BY(withheld_mu_);
  mutable qv::Mutex routes_mu_;
  std::map<std::string, ReplyRoute, std::less<>> routes_ GUARDED_BY(routes_mu_);
};

// The id under which a running turn holds the thread; none when no run holds it.
std::optional<std::string> thread_note_lookup(const ThreadStates& states, std::string_view thread_key);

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

// Sets each pending quick line's stop flag and cancels it; the list is left empty.
void cancel_quick_line_tasks(ThreadStates& states, std::string_view thread_key);

}  // namespace qv::chat
