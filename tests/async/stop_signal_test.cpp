#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A guard against a hang only: a working signal answers long before.
constexpr auto kHangGuard = 30s;

template <class T>
std::future<T> start_on(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(asio::make_strand(rt.io()), std::move(task), asio::use_future);
}

void request_once_waiting(StopSignal& stop, std::size_t waits = 1) {
  while (stop.pending_waits() < waits) std::this_thread::yield();
  stop.request();
}

// Coroutine lambdas below capture nothing: the frame would outlive the closure.
Task<std::optional<int>> seven_unless_stopped(const StopSignal& stop) {
  co_return co_await until_stopped([]() -> Task<int> { co_return 7; }(), stop);
}

Task<bool> sleep_unless_stopped(const StopSignal& stop) { co_return co_await until_stopped(sleep_for(1h), stop); }

Task<bool> mark_unless_stopped(const StopSignal& stop, std::shared_ptr<bool> ran) {
  co_return co_await until_stopped([](std::shared_ptr<bool> r) -> Task<void> {
    *r = true;
    co_return;
  }(std::move(ran)), stop);
}

TEST(StopSignal, UntilStoppedReturnsTheResultOrCancels) {
  AsyncRuntime rt(2, 1);
  StopSignal stop;
  EXPECT_EQ(start_on(rt, seven_unless_stopped(stop)).get(), 7);

  auto started = std::chrono::steady_clock::now();
  auto finished = start_on(rt, sleep_unless_stopped(stop));
  request_once_waiting(stop);
  EXPECT_FALSE(finished.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

  // Raised already: the operation does not even start.
  auto ran = std::make_shared<bool>(false);
  EXPECT_FALSE(start_on(rt, mark_unless_stopped(stop, ran)).get());
  EXPECT_FALSE(*ran);
}

Task<void> wait_an_hour(std::shared_ptr<boost::system::error_code> out) {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  *out = ec;
}

Task<bool> wait_an_hour_unless_stopped(const StopSignal& stop, std::shared_ptr<boost::system::error_code> out) {
  co_return co_await until_stopped(wait_an_hour(std::move(out)), stop);
}

// The stop reaches the operation itself: its timer wait ends with operation_aborted, and
// the race returns once the operation has unwound.
// A finished wait stays listed until the next one prunes it; the signal may then outlive
// the runtime the wait ran on (a store kept after the workers stopped).
TEST(StopSignal, OutlivesTheRuntimeOfAFinishedWait) {
  auto stop = std::make_unique<StopSignal>();
  {
    AsyncRuntime rt(2, 1);
    EXPECT_EQ(start_on(rt, seven_unless_stopped(*stop)).get(), 7);
  }
  stop.reset();
}

TEST(StopSignal, ARequestCancelsTheAwaitedTimerAtOnce) {
  AsyncRuntime rt(2, 1);
  StopSignal stop;
  auto seen = std::make_shared<boost::system::error_code>();
  auto finished = start_on(rt, wait_an_hour_unless_stopped(stop, seen));
  std::thread requester([&] { request_once_waiting(stop); });
  ASSERT_EQ(finished.wait_for(kHangGuard), std::future_status::ready);
  requester.join();
  EXPECT_FALSE(finished.get());
  EXPECT_EQ(*seen, asio::error::operation_aborted);
}

TEST(StopSignal, ARequestWakesEveryWaiterAndAResetArmsItAgain) {
  AsyncRuntime rt(4, 1);
  for (std::size_t waiters : {1u, 3u}) {
    SCOPED_TRACE(waiters);
    StopSignal signal;
    std::vector<std::future<void>> waits;
    for (std::size_t i = 0; i < waiters; ++i) waits.push_back(start_on(rt, signal.wait()));
    request_once_waiting(signal, waiters);
    for (auto& w : waits) ASSERT_EQ(w.wait_for(kHangGuard), std::future_status::ready);
    EXPECT_EQ(signal.pending_waits(), 0u);

    // Raised: a new wait completes at once. Reset: it waits again.
    start_on(rt, signal.wait()).get();
    signal.reset();
    EXPECT_FALSE(signal.requested());
    auto again = start_on(rt, signal.wait());
    while (signal.pending_waits() == 0) std::this_thread::yield();
    EXPECT_EQ(again.wait_for(0s), std::future_status::timeout);
    signal.request();
    again.get();
  }
}

// A wait whose own operation is cancelled ends with operation_aborted and is not counted
// as a stop; the signal can still be raised later.
TEST(StopSignal, CancellingTheWaitEndsItWithOperationAborted) {
  AsyncRuntime rt(2, 1);
  StopSignal signal;
  auto strand = asio::make_strand(rt.io());
  asio::cancellation_signal cancel;
  std::promise<boost::system::error_code> ended;
  asio::post(strand, [&] {
    signal.async_wait(asio::bind_cancellation_slot(cancel.slot(), [&](boost::system::error_code ec) { ended.set_value(ec); }));
  });
  while (signal.pending_waits() == 0) std::this_thread::yield();
  asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
  auto got = ended.get_future();
  ASSERT_EQ(got.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(got.get(), asio::error::operation_aborted);
  EXPECT_FALSE(signal.requested());

  // The cancelled wait is dropped when the next one registers; a request still completes it.
  auto next = start_on(rt, signal.wait());
  while (signal.pending_waits() == 0) std::this_thread::yield();
  EXPECT_EQ(signal.pending_waits(), 1u);
  signal.request();
  next.get();
}

// Requests from another thread racing waits being registered lose no wake-up.
TEST(StopSignal, NoRequestIsLostToARacingWait) {
  AsyncRuntime rt(4, 1);
  for (int i = 0; i < 300; ++i) {
    StopSignal signal;
    auto waited = start_on(rt, signal.wait());
    std::thread requester([&] { signal.request(); });
    ASSERT_EQ(waited.wait_for(kHangGuard), std::future_status::ready) << "round " << i;
    requester.join();
  }
}

// Set when the frame that holds it is destroyed, i.e. once its task has unwound.
struct Unwound {
  std::shared_ptr<std::atomic<int>> count;
  ~Unwound() {
    if (count) count->fetch_add(1);
  }
};

// A member of the task group waiting on a signal that nobody raises unwinds when the group
// is cancelled: the cancellation reaches the wait.
TEST(StopSignal, TheTaskGroupCancelReachesAWaitOnTheSignal) {
  AsyncRuntime rt(2, 1);
  StopSignal never;
  auto count = std::make_shared<std::atomic<int>>(0);
  rt.spawn([](const StopSignal& s, std::shared_ptr<std::atomic<int>> c) -> Task<void> {
    Unwound held{std::move(c)};
    co_await s.wait();
  }(never, count), "signal wait");
  // Cancelled from above, the race unwinds its caller: it does not answer as if stopped.
  auto continued = std::make_shared<std::atomic<bool>>(false);
  rt.spawn([](const StopSignal& s, std::shared_ptr<std::atomic<int>> c,
              std::shared_ptr<std::atomic<bool>> after) -> Task<void> {
    Unwound held{std::move(c)};
    co_await until_stopped(sleep_for(1h), s);
    after->store(true);
  }(never, count, continued), "raced sleep");
  EXPECT_TRUE(rt.cancel_tasks(kHangGuard));
  EXPECT_EQ(count->load(), 2);
  EXPECT_FALSE(continued->load());
  EXPECT_EQ(rt.running_tasks(), 0u);
  EXPECT_FALSE(never.requested());
}

}  // namespace
}  // namespace qv
