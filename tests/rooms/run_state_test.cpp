// Two run states, as two programs in one process keep them: a gate, a stop or a registered
// thread of one never reaches the other.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/rooms/run_state.h"

namespace qv::rooms {
namespace {

using namespace std::chrono_literals;

// Coroutines capture nothing: the frame would outlive a closure.
Task<bool> sleep_an_hour_unless_stopped(std::shared_ptr<StopSignal> stop) {
  co_return co_await until_stopped(sleep_for(1h), *stop);
}

std::future<bool> start_sleep(AsyncRuntime& rt, std::shared_ptr<StopSignal> stop) {
  auto started = asio::co_spawn(asio::make_strand(rt.io()), sleep_an_hour_unless_stopped(stop), asio::use_future);
  while (stop->pending_waits() < 1) std::this_thread::yield();
  return started;
}

TEST(RunState, TheGateOfOneStateDoesNotHoldAnother) {
  RunState first;
  RunState second;
  auto held = first.acquire_gate();
  ASSERT_TRUE(held.has_value());
  EXPECT_FALSE(first.acquire_gate().has_value());
  auto other = second.acquire_gate();
  ASSERT_TRUE(other.has_value());
  // Releasing one state's gate frees that state only.
  other->release();
  EXPECT_FALSE(first.acquire_gate().has_value());
  held.reset();
  EXPECT_TRUE(first.acquire_gate().has_value());
}

struct StopCase {
  std::string name;
  void (RunState::*begin)(std::string_view);
  bool (RunState::*request)(std::string_view);
  bool (RunState::*requested)() const;
  const std::shared_ptr<StopSignal>& (RunState::*signal)() const;
};

// A stop cancels the awaited operation of its own state at once and leaves the other
// state's run, and the operation it awaits, going on.
TEST(RunState, AStopOfOneStateDoesNotReachTheOther) {
  const std::vector<StopCase> cases = {
      {"room", &RunState::begin_room_run, &RunState::request_room_stop, &RunState::room_stop_requested,
       &RunState::room_stop_signal},
      {"group", &RunState::begin_group_run, &RunState::request_group_stop, &RunState::group_stop_requested,
       &RunState::group_stop_signal},
  };
  AsyncRuntime rt(2, 1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState stopped;
    RunState going;
    (stopped.*c.begin)("same-id");
    (going.*c.begin)("same-id");
    auto cancelled = start_sleep(rt, (stopped.*c.signal)());
    auto waiting = start_sleep(rt, (going.*c.signal)());

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE((stopped.*c.request)("same-id"));
    EXPECT_FALSE(cancelled.get());
    EXPECT_LT(std::chrono::steady_clock::now() - asked, 5s);
    EXPECT_TRUE((stopped.*c.requested)());
    EXPECT_FALSE((going.*c.requested)());
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);

    EXPECT_TRUE((going.*c.request)("same-id"));
    EXPECT_FALSE(waiting.get());
  }
}

// Which run goes on is each state's own, and so is each state's table of threads.
TEST(RunState, RunningRunsAndThreadsAreEachStatesOwn) {
  RunState first;
  RunState second;
  first.begin_room_run("room-a");
  second.begin_group_run("group-b");
  EXPECT_EQ(first.active_room_run(), "room-a");
  EXPECT_FALSE(second.active_room_run().has_value());
  EXPECT_EQ(second.active_group_run(), "group-b");
  EXPECT_FALSE(first.active_group_run().has_value());
  EXPECT_FALSE(second.request_room_stop("room-a"));
  EXPECT_FALSE(first.room_stop_requested());
  first.end_room_run();
  EXPECT_FALSE(first.active_room_run().has_value());
  EXPECT_EQ(second.active_group_run(), "group-b");

  first.register_thread(ThreadInfo{"k", "room-a", "r1", "c", "m", std::nullopt, ThreadKind::room});
  EXPECT_FALSE(second.registered_thread("k").has_value());
  second.register_thread(ThreadInfo{"k", "chan", "", "c", "m", std::string("chat"), ThreadKind::channel});
  second.unregister_thread("k");
  ASSERT_TRUE(first.registered_thread("k").has_value());
  EXPECT_EQ(first.registered_thread("k")->kind, ThreadKind::room);
}

}  // namespace
}  // namespace qv::rooms
