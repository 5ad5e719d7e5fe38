#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "app/async/all_of.h"
#include "app/async/runtime.h"

namespace qv {
namespace {

template <class T>
T run_task(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

TEST(AllOf, ResultsKeepTheTasksOrderAndAThrowingTaskLeavesAGap) {
  AsyncRuntime rt(4, 1);
  auto got = run_task(rt, []() -> Task<std::vector<std::optional<std::string>>> {
    std::vector<Task<std::string>> tasks;
    for (int i = 0; i < 5; ++i)
      tasks.push_back([](int k) -> Task<std::string> {
        if (k == 2) throw std::runtime_error("lost");
        co_return std::to_string(k);
      }(i));
    co_return co_await all_of(std::move(tasks));
  }());
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "0");
  EXPECT_EQ(got[1], "1");
  EXPECT_FALSE(got[2]);
  EXPECT_EQ(got[4], "4");
  auto none = run_task(rt, []() -> Task<std::vector<std::optional<int>>> {
    co_return co_await all_of(std::vector<Task<int>>{});
  }());
  EXPECT_TRUE(none.empty());
}

// Tasks that end at once on the pool's other threads resume the waiter while the group is
// still being started; the waiter's frame ends right after. Under the address sanitizer a
// group that reads its caller's memory after starting its tasks is caught here.
TEST(AllOf, ShortTasksOnManyThreadsNeverOutliveTheWaitersFrame) {
  AsyncRuntime rt(8, 1);
  std::vector<std::future<std::size_t>> waits;
  for (int round = 0; round < 20000; ++round)
    waits.push_back(asio::co_spawn(rt.io(), []() -> Task<std::size_t> {
      std::vector<Task<int>> tasks;
      for (int i = 0; i < 2; ++i) tasks.push_back([](int k) -> Task<int> { co_return k; }(i));
      auto results = co_await all_of(std::move(tasks));
      std::size_t sum = 0;
      for (const auto& r : results) sum += static_cast<std::size_t>(r.value_or(100));
      co_return sum;
    }(), asio::use_future));
  for (auto& w : waits) EXPECT_EQ(w.get(), 1u);
}

}  // namespace
}  // namespace qv
