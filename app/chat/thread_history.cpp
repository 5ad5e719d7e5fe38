/*
 * Gives each history a process-wide unique mark and decides on every copy, move or edit whether
 * that mark may survive, which is what lets resume_at trust an earlier walk.
 */
#include "app/chat/thread_history.h"

#include <atomic>

namespace qv::chat {
namespace {

// 0 is no history's mark: a walk point never taken matches none.
std::uint64_t new_mark() {
  // fetch_add returns the value before the addition, so the first mark is 1. Relaxed order is
  // enough because only uniqueness matters.
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

ThreadHistory::ThreadHistory() : mark_(new_mark()) {}

ThreadHistory::ThreadHistory(std::vector<StoredMessage> messages) : messages_(std::move(messages)), mark_(new_mark()) {}

// Original and copy can go on to append different messages, so they must not share a mark.
ThreadHistory::ThreadHistory(const ThreadHistory& other) : messages_(other.messages_), mark_(new_mark()) {}

ThreadHistory& ThreadHistory::operator=(const ThreadHistory& other) {
  if (this != &other) {
    messages_ = other.messages_;
    mark_ = new_mark();
  }
  return *this;
}

ThreadHistory::ThreadHistory(ThreadHistory&& other) noexcept
    : messages_(std::move(other.messages_)), mark_(other.mark_) {
  other.messages_.clear();
  other.mark_ = new_mark();
}

ThreadHistory& ThreadHistory::operator=(ThreadHistory&& other) noexcept {
  if (this != &other) {
    messages_ = std::move(other.messages_);
    mark_ = other.mark_;
    // A vector's content after move assignment is unspecified, so it is emptied explicitly.
    other.messages_.clear();
    other.mark_ = new_mark();
  }
  return *this;
}

ThreadHistory& ThreadHistory::operator=(std::vector<StoredMessage> messages) {
  messages_ = std::move(messages);
  mark_ = new_mark();
  return *this;
}

std::vector<StoredMessage>& ThreadHistory::edit() {
  mark_ = new_mark();
  return messages_;
}

std::size_t resume_at(const ThreadHistory& history, const WalkPoint& point) {
  // A point with mark 5 and seen 3 resumes at 3 in a history of mark 5 and size 4; if the mark is
  // now 6, the walk starts over at 0.
  return point.mark == history.mark() && point.seen <= history.size() ? point.seen : 0;
}

}  // namespace qv::chat
