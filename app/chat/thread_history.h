#pragma once
// A thread's in-memory history with a mark of its line of appends. An append keeps the mark;
// any other change, a new history and a copy get a mark never given before in this process.
// So while a history still has the mark a walk saw, the messages that walk saw are still
// there, unchanged and in place: a walk over the whole history each turn can keep what it
// found and go on from where it stopped (`HistoryWalks`).
//
// Thread safety: a `ThreadHistory` has no lock; the chat engine keeps every history under
// `Chat::histories_mutex`. `HistoryWalks` keeps its lock inside and takes nothing under it.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/chat/messages.h"
#include "app/core/mutex.h"

namespace qv::chat {

class ThreadHistory {
 public:
  ThreadHistory();
  ThreadHistory(std::vector<StoredMessage> messages);  // NOLINT(google-explicit-constructor)
  ThreadHistory(const ThreadHistory& other);
  ThreadHistory& operator=(const ThreadHistory& other);
  // The moved-to history takes the mark; the moved-from one is left empty with a new one.
  ThreadHistory(ThreadHistory&& other) noexcept;
  ThreadHistory& operator=(ThreadHistory&& other) noexcept;
  ThreadHistory& operator=(std::vector<StoredMessage> messages);

  const std::vector<StoredMessage>& messages() const { return messages_; }
  operator const std::vector<StoredMessage>&() const { return messages_; }  // NOLINT(google-explicit-constructor)
  std::size_t size() const { return messages_.size(); }
  bool empty() const { return messages_.empty(); }
  const StoredMessage& operator[](std::size_t i) const { return messages_[i]; }
  const StoredMessage& back() const { return messages_.back(); }
  auto begin() const { return messages_.begin(); }
  auto end() const { return messages_.end(); }

  std::uint64_t mark() const { return mark_; }

  // Appends and keeps the mark.
  void push_back(StoredMessage message) { messages_.push_back(std::move(message)); }
  // The messages, to change in place; the history takes a new mark first. Use the reference
  // only while the lock that guards the history is held.
  std::vector<StoredMessage>& edit();

 private:
  std::vector<StoredMessage> messages_;
  std::uint64_t mark_;
};

// What a walk found in the first messages of a history and where it stopped.
struct WalkPoint {
  std::uint64_t mark = 0;
  std::size_t seen = 0;
};

// Where a walk that stopped at `point` goes on in `history`: `point.seen` while the history
// keeps the mark it had then, else 0 (from the start, what it found then no longer counts).
std::size_t resume_at(const ThreadHistory& history, const WalkPoint& point);

// What one kind of walk found per thread, `T`, with where it stopped; a few threads at most,
// the one used least recently going first.
template <class T>
class HistoryWalks {
 public:
  static constexpr std::size_t kThreads = 16;

  // What the walk found so far in `history` (`T{}` when nothing of it still counts) and where
  // it goes on.
  std::pair<T, std::size_t> resume(std::string_view thread_key, const ThreadHistory& history) {
    qv::MutexLock lock(mu_);
    auto it = kept_.find(thread_key);
    if (it == kept_.end()) return {T{}, 0};
    const std::size_t from = resume_at(history, it->second.point);
    if (from == 0) return {T{}, 0};
    it->second.used = ++uses_;
    return {it->second.found, from};
  }
  // Keeps what the walk found in the whole of `history`.
  void keep(std::string_view thread_key, const ThreadHistory& history, T found) {
    qv::MutexLock lock(mu_);
    auto it = kept_.find(thread_key);
    if (it == kept_.end()) {
      if (kept_.size() >= kThreads) {
        auto oldest = kept_.begin();
        for (auto x = kept_.begin(); x != kept_.end(); ++x)
          if (x->second.used < oldest->second.used) oldest = x;
        kept_.erase(oldest);
      }
      it = kept_.emplace(std::string(thread_key), Kept{}).first;
    }
    it->second.point = WalkPoint{history.mark(), history.size()};
    it->second.found = std::move(found);
    it->second.used = ++uses_;
  }

 private:
  struct Kept {
    WalkPoint point;
    T found{};
    std::uint64_t used = 0;
  };
  qv::Mutex mu_;
  std::map<std::string, Kept, std::less<>> kept_ GUARDED_BY(mu_);
  std::uint64_t uses_ GUARDED_BY(mu_) = 0;
};

}  // namespace qv::chat
