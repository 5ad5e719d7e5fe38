// The coroutine mutex: waiters take it in the order they asked, and one whose wait is
// cancelled leaves the queue instead of keeping the lock from the next.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "app/async/async_mutex.h"
#include "app/async/runtime.h"

namespace qv {
namespace {

struct Order {
  std::mutex mu;
  std::vector<int> seen;
  void add(int n) {
    std::lock_guard lock(mu);
    seen.push_back(n);
  }
};

// Takes the lock, notes `n` while holding it, and lets go.
Task<void> note_in_turn(AsyncMutex& m, Order& order, int n) {
  AsyncMutex::Guard guard = co_await m.lock();
  order.add(n);
}

void wait_for_waiters(AsyncMutex& m, std::size_t n) {
  while (m.waiting() != n) std::this_thread::yield();
}

TEST(AsyncMutex, WaitersTakeTheLockInTurnAndACancelledOneLeavesTheQueue) {
  AsyncRuntime rt{2, 1};
  AsyncMutex m;
  Order order;
  AsyncMutex::Guard held = asio::co_spawn(rt.io(), m.lock(), asio::use_future).get();

  auto strand = asio::make_strand(rt.io());
  asio::cancellation_signal cancel;
  auto cancelled = asio::co_spawn(strand, note_in_turn(m, order, 1),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  wait_for_waiters(m, 1);
  std::vector<std::future<void>> rest;
  for (int n = 2; n <= 4; ++n) {
    rest.push_back(asio::co_spawn(rt.io(), note_in_turn(m, order, n), asio::use_future));
    wait_for_waiters(m, static_cast<std::size_t>(n));
  }
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  EXPECT_THROW(cancelled.get(), boost::system::system_error);
  wait_for_waiters(m, 3);

  held.release();
  for (auto& f : rest) f.get();
  EXPECT_EQ(order.seen, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(m.waiting(), 0u);
  AsyncMutex::Guard again = asio::co_spawn(rt.io(), m.lock(), asio::use_future).get();
}

}  // namespace
}  // namespace qv
