#pragma once
// What a socket's reader task has taken off it, for the task that serves the connection: each
// message (or the read's failure, which ends the reading) in order, and a signal raised on
// every arrival.
//
// Thread safety: any thread; the queue's lock is held for one push or pop.

#include <deque>
#include <optional>
#include <utility>

#include "app/async/stop_signal.h"
#include "app/channels/runner/websocket.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {

class TakenMessages {
 public:
  void put(Result<ChannelSocket::Message> message) EXCLUDES(mu_) {
    {
      MutexLock lock(mu_);
      messages_.push_back(std::move(message));
    }
    arrived_.request();
  }
  std::optional<Result<ChannelSocket::Message>> take() EXCLUDES(mu_) {
    MutexLock lock(mu_);
    if (messages_.empty()) return std::nullopt;
    auto front = std::move(messages_.front());
    messages_.pop_front();
    return front;
  }
  StopSignal& arrived() { return arrived_; }

 private:
  Mutex mu_;
  std::deque<Result<ChannelSocket::Message>> messages_ GUARDED_BY(mu_);
  StopSignal arrived_;
};

}  // namespace qv::channels
