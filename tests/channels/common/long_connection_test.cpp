// A bounded queue (a socket's inbox) holds its number of items: a pusher that finds it full
// waits until the reader takes one; a closed queue refuses pushes but still hands out what it
// holds; a wait for the next item that runs out as an item comes leaves it in the queue. And
// the runner's memory of the 256 newest message ids.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/registries.h"
#include "tests/support/scripted_time.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;

TEST(LongConnection, AFullQueueHoldsThePusherUntilTheWorkerTakesOne) {
  AsyncRuntime runtime{1, 1};
  auto queue = std::make_shared<BoundedQueue<int>>(runtime.executor(), 2);
  const auto push = [&](int v) { return asio::co_spawn(runtime.executor(), queue->push(v), asio::use_future); };
  const auto pop = [&] { return asio::co_spawn(runtime.executor(), queue->pop(), asio::use_future).get(); };
  EXPECT_TRUE(push(1).get());
  EXPECT_TRUE(push(2).get());
  auto third = push(3);
  EXPECT_EQ(third.wait_for(200ms), std::future_status::timeout) << "no room: the run waits";
  EXPECT_EQ(queue->size(), 2u);
  EXPECT_EQ(pop(), 1);
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(third.get());
  auto fourth = push(4);
  EXPECT_EQ(fourth.wait_for(100ms), std::future_status::timeout);
  queue->close();
  ASSERT_EQ(fourth.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(fourth.get()) << "a closed queue takes nothing more";
  EXPECT_EQ(pop(), 2) << "what it holds still goes to the worker, in order";
  EXPECT_EQ(pop(), 3);
  EXPECT_EQ(pop(), std::nullopt);
  runtime.shutdown(5s);
}

TEST(LongConnection, WaitsThatRunOutAsItemsComeLoseNone) {
  AsyncRuntime runtime{2, 1};
  // Every wait runs out at once, so waits keep ending as items arrive from the other thread.
  test::ScriptedTime time;
  time.on_sleep = [](std::chrono::milliseconds) -> Task<void> {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  };
  ChannelsState state{&runtime};
  state.services.time = &time;
  auto queue = std::make_shared<BoundedQueue<int>>(runtime.executor(), 4);
  constexpr int kItems = 20'000;
  auto consumer = asio::co_spawn(
      runtime.executor(),
      [&]() -> Task<std::vector<int>> {
        std::vector<int> taken;
        while (true) {
          auto looked = co_await pop_within(state, *queue, 0ms);
          if (!looked) continue;
          if (!*looked) co_return taken;
          taken.push_back(**looked);
        }
      },
      asio::use_future);
  for (int i = 0; i < kItems; ++i) ASSERT_TRUE(asio::co_spawn(runtime.executor(), queue->push(i), asio::use_future).get());
  queue->close();
  ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready);
  const std::vector<int> taken = consumer.get();
  ASSERT_EQ(taken.size(), std::size_t{kItems}) << "items were lost";
  for (int i = 0; i < kItems; ++i) ASSERT_EQ(taken[i], i);

  // A closed, empty queue ends a look at once, with no item.
  EXPECT_EQ(asio::co_spawn(runtime.executor(), pop_within(state, *queue, 1h), asio::use_future).get(),
            std::optional<std::optional<int>>(std::optional<int>()));
  runtime.shutdown(5s);
}

TEST(LongConnection, RecentIdsKeepTheNewest256) {
  RecentIds ids;
  EXPECT_TRUE(ids.admit("m0"));
  EXPECT_FALSE(ids.admit("m0"));
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(ids.admit("m" + std::to_string(i)));
  EXPECT_FALSE(ids.admit("m255"));
  EXPECT_TRUE(ids.admit("m256")) << "the 257th pushes out the oldest";
  EXPECT_TRUE(ids.admit("m0"));
  EXPECT_FALSE(ids.admit("m2"));
}

}  // namespace
}  // namespace qv::channels
