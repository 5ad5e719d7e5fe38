#pragma once
// What the long-connection runs (Feishu's event connection and its kin) share: the queue
// from a run to its worker, the worker's turn for each message it takes, and the runner's
// memory of recent message ids.
//
// A queue holds at most `capacity` items, and a push that finds it full waits for room. The
// queue from a run to its worker has no bound (`kUnboundedQueue`): the run must go on reading,
// acknowledging and keeping the connection alive however many turns wait.
//
// Thread safety: the queue may be pushed from one coroutine and popped from another on any
// threads; its lock guards the items and is never held across a wait. `RecentIds` belongs to
// one runner task.

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <memory>

#include "app/async/race.h"
#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/runner/websocket.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels {

struct RunnerContext;

inline constexpr std::size_t kUnboundedQueue = std::numeric_limits<std::size_t>::max();
inline constexpr std::size_t kRecentIdsKept = 256;

template <class T>
class BoundedQueue {
 public:
  BoundedQueue(const asio::any_io_executor& ex, std::size_t capacity) : capacity_(capacity), room_(ex, 1), item_(ex, 1) {}

  // Waits while the queue is full; false once it is closed (the item is dropped).
  Task<bool> push(T item) {
    while (true) {
      {
        qv::MutexLock lock(mu_);
        if (closed_) co_return false;
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          (void)item_.try_send(boost::system::error_code());
          co_return true;
        }
      }
      (void)co_await room_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }
  // The next item in order; none once the queue is closed and empty.
  Task<std::optional<T>> pop() {
    while (true) {
      co_await ready();
      if (auto item = try_pop()) co_return item;
      qv::MutexLock lock(mu_);
      if (closed_ && items_.empty()) co_return std::nullopt;
    }
  }
  // Waits until an item is there or the queue is closed, and takes nothing: a wait cut off
  // by a timer that fired at the same moment then loses no item.
  Task<void> ready() {
    while (true) {
      {
        qv::MutexLock lock(mu_);
        if (!items_.empty() || closed_) co_return;
      }
      (void)co_await item_.async_receive(asio::as_tuple(asio::use_awaitable));
    }
  }
  // The next item without waiting; none while the queue is empty.
  std::optional<T> try_pop() {
    qv::MutexLock lock(mu_);
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    (void)room_.try_send(boost::system::error_code());
    return item;
  }
  // No more pushes; what is queued is still popped.
  void close() {
    {
      qv::MutexLock lock(mu_);
      closed_ = true;
    }
    (void)item_.try_send(boost::system::error_code());
    (void)room_.try_send(boost::system::error_code());
  }
  std::size_t size() {
    qv::MutexLock lock(mu_);
    return items_.size();
  }

 private:
  const std::size_t capacity_;
  qv::Mutex mu_;
  std::deque<T> items_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> room_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> item_;
};

// Puts one reply of the gate on the platform.
using QueuedReplySend = std::function<Task<Result<void>>(GateReply reply)>;

// The worker's turn for one message it took from the queue: the gate, then `send` with its
// reply when it has one. A failure of either is logged as "{platform} channel turn failed:
// {error}" and the connection's status says that a message failed.
Task<void> answer_queued_message(ChannelsState& state, const ChannelConnection& connection, std::string_view platform,
                                 InboundMessage message, QueuedReplySend send);

// The newest 256 message ids a runner accepted, oldest first.
class RecentIds {
 public:
  // True when the id is new (it is then kept), false when it was accepted before.
  bool admit(std::string_view id);

 private:
  std::deque<std::string> ids_;
};

class ChannelsState;

// A socket read on a branch of its own into a small inbox, so the run can wait for the next
// message or its ticker, whichever comes first, and still write (pings, acknowledgements)
// while a read is under way. Closing it (or dropping it, also when the run is cut off at an
// await) closes the inbox and sends the close frame.
class SocketInbox {
 public:
  using Inbox = BoundedQueue<Result<ChannelSocket::Message>>;
  SocketInbox(std::shared_ptr<ChannelSocket> socket, const asio::any_io_executor& ex);
  ~SocketInbox();
  SocketInbox(const SocketInbox&) = delete;
  SocketInbox& operator=(const SocketInbox&) = delete;

  ChannelSocket& socket() { return *socket_; }
  // The next message, its failure, or none when `wait` passed first.
  Task<std::optional<Result<ChannelSocket::Message>>> next(ChannelsState& state, std::chrono::milliseconds wait);
  // The same, also none as soon as the peer sends a ping or pong (`control_arrived` then tells
  // it from the end of the wait), so a silence limit can start again at the control frame.
  Task<std::optional<Result<ChannelSocket::Message>>> next_or_control(ChannelsState& state,
                                                                      std::chrono::milliseconds wait);
  // True once for each look after the peer sent a ping or pong (which `next` does not give).
  bool control_arrived();

 private:
  std::shared_ptr<ChannelSocket> socket_;
  std::chrono::steady_clock::time_point control_seen_{};
  std::shared_ptr<Inbox> inbox_;
  asio::any_io_executor ex_;
};

// The services' monotonic clock and sleep when set (tests), else the real ones.
std::chrono::steady_clock::time_point channel_steady(const ChannelsState& state);
Task<void> channel_sleep(ChannelsState& state, std::chrono::milliseconds wait);

// The queue's next item (none once it is closed and empty), or nothing when `wait` passed
// first. The race is with `ready`, not `pop`: a pop cut off just as it took an item would
// drop that item with the race.
template <class T>
Task<std::optional<std::optional<T>>> pop_within(ChannelsState& state, BoundedQueue<T>& queue,
                                                 std::chrono::milliseconds wait) {
  auto raced = co_await first_of(queue.ready(), channel_sleep(state, wait));
  if (raced.index() == 1) co_return std::nullopt;
  co_return std::optional<std::optional<T>>(queue.try_pop());
}

// Whether a platform's message id is new to the connection's runner: the last
// `kRecentIdsKept` ids are kept per connection across the runner's passes, and forgotten
// when a new runner (generation) starts.
bool admit_runner_id(const RunnerContext& context, std::string_view id);

}  // namespace qv::channels
