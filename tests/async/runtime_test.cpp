#include <gtest/gtest.h>

#include <future>

#include "app/async/runtime.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

template <class T>
T run_on(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

TEST(AsyncRuntime, BlockingWorkResumesWithItsResultOrException) {
  AsyncRuntime rt(2, 2);
  auto value = run_on(rt, [&]() -> Task<int> {
    co_return co_await rt.run_blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_THROW(run_on(rt, [&]() -> Task<void> {
                 co_await rt.run_blocking([] { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

TEST(AsyncRuntime, BlockingWorkOwnsItsCaptures) {
  AsyncRuntime rt(2, 2);
  for (int i = 0; i < 50; ++i) {
    std::string text(100, static_cast<char>('a' + i % 26));
    auto got = run_on(rt, [](AsyncRuntime& r, std::string owned) -> Task<std::string> {
      auto job = [owned] { return owned + "!"; };  // named: see the note in runtime.h
      co_return co_await r.run_blocking(std::move(job));
    }(rt, text));
    EXPECT_EQ(got, text + "!");
  }
}

TEST(AsyncRuntime, UntilStoppedReturnsTheResultOrCancels) {
  AsyncRuntime rt(2, 1);
  std::atomic<bool> stop{false};
  auto got = run_on(rt, [&]() -> Task<std::optional<int>> {
    co_return co_await until_stopped([]() -> Task<int> { co_return 7; }(), stop);
  }());
  EXPECT_EQ(got, 7);

  // A long wait loses to the flag within one poll interval.
  auto started = std::chrono::steady_clock::now();
  std::thread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    stop = true;
  });
  bool finished = run_on(rt, [&]() -> Task<bool> {
    co_return co_await until_stopped(sleep_for(std::chrono::hours(1)), stop, std::chrono::milliseconds(10));
  }());
  setter.join();
  EXPECT_FALSE(finished);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(AsyncRuntime, SpawnedFailureDoesNotTakeTheRuntimeDown) {
  test::TempAppDirs dirs;
  AsyncRuntime rt(1, 1);
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    co_return;
  }(), "test");
  EXPECT_EQ(run_on(rt, []() -> Task<int> { co_return 1; }()), 1);
}

}  // namespace
}  // namespace qv
