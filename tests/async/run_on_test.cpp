#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/run_on.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr auto kHangGuard = 30s;

// One loop thread, and a cancellation the test emits from its own thread.
struct Loop {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::thread thread{[this] { io.run(); }};
  ~Loop() {
    work.reset();
    thread.join();
  }
};

Task<int> seven() { co_return 7; }
Task<void> throws() {
  throw std::runtime_error("broke");
  co_return;
}

Task<boost::system::error_code> wait_an_hour() {
  asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
  auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return ec;
}

template <class T>
Task<T> via_strand(Task<T> task) {
  co_return co_await run_on(asio::make_strand(co_await asio::this_coro::executor), std::move(task));
}

TEST(RunOn, AnswersWhatTheTaskAnswersAndPassesItsFailureOn) {
  Loop loop;
  EXPECT_EQ(asio::co_spawn(loop.io, via_strand(seven()), asio::use_future).get(), 7);
  auto broke = asio::co_spawn(loop.io, via_strand(throws()), asio::use_future);
  EXPECT_THROW(broke.get(), std::runtime_error);
}

// The awaiting coroutine's cancellation reaches the task while it runs.
TEST(RunOn, ACancelReachesTheRunningTask) {
  Loop loop;
  asio::cancellation_signal cancel;
  std::promise<void> started;
  auto waited = [](std::promise<void>& s) -> Task<boost::system::error_code> {
    s.set_value();
    co_return co_await wait_an_hour();
  };
  auto done = asio::co_spawn(loop.io, via_strand(waited(started)), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  started.get_future().wait();
  // Emitted on the loop, where the awaiting coroutine's slot lives.
  asio::post(loop.io, [&] { cancel.emit(asio::cancellation_type::terminal); });
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(done.get(), asio::error::operation_aborted);
}

// A cancel emitted as the task ends is passed on after the awaiting coroutine has resumed
// and let go of its slot: it must reach only memory of its own.
struct Crossing {
  std::promise<void> ending;
  std::promise<void> emitted;
};

struct Filler {
  char pad[512];
  void operator()(asio::cancellation_type) {}
};

Task<int> end_while_cancelled(Crossing& crossing) {
  // The slot's memory goes back to the heap, where a late read shows, only once this thread's
  // cache of such blocks is full.
  {
    asio::cancellation_signal a, b;
    a.slot().emplace<Filler>();
    b.slot().emplace<Filler>();
  }
  crossing.ending.set_value();
  crossing.emitted.get_future().wait();
  co_return 1;
}

TEST(RunOn, ACancelCrossingTheTasksEndTouchesNothingFreed) {
  Loop loop;
  Crossing crossing;
  asio::cancellation_signal cancel;
  auto ending = crossing.ending.get_future();
  auto done = asio::co_spawn(loop.io, via_strand(end_while_cancelled(crossing)),
                             asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
  ending.wait();
  // The loop thread holds the strand: the forward waits in its queue behind the task's end.
  cancel.emit(asio::cancellation_type::terminal);
  crossing.emitted.set_value();
  ASSERT_EQ(done.wait_for(kHangGuard), std::future_status::ready);
  EXPECT_EQ(done.get(), 1);
}

}  // namespace
}  // namespace qv
