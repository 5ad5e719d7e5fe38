/*
 * Runs coroutines on a real runtime and checks what becomes of their results, failures and
 * cancellation. Some tasks are awaited through a future with run_task; others are handed to spawn
 * and seen through running_tasks(), shared counters or the log file. The cancellation tests spawn
 * hour-long waits, call cancel_tasks and read the counters right after, which works only if the
 * task frames are gone by then. No StopSignal here is ever raised, so the raced waits can end
 * early only through the group's cancellation.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>

#include "app/async/runtime.h"
#include "app/async/stop_signal.h"
#include "app/core/log.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

template <class T>
T run_task(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.io(), std::move(task), asio::use_future).get();
}

TEST(AsyncRuntime, BlockingWorkResumesWithItsResultOrException) {
  AsyncRuntime rt(2, 2);
  auto value = run_task(rt, [&]() -> Task<int> {
    co_return co_await rt.run_blocking([] { return 41 + 1; });
  }());
  EXPECT_EQ(value, 42);
  EXPECT_THROW(run_task(rt, [&]() -> Task<void> {
                 co_await rt.run_blocking([] { throw std::runtime_error("disk"); });
               }()),
               std::runtime_error);
}

TEST(AsyncRuntime, BlockingWorkOwnsItsCaptures) {
  AsyncRuntime rt(2, 2);
  for (int i = 0; i < 50; ++i) {
    // A hundred characters are too long for the usual in-place string storage, so each copy owns
    // heap memory and a job reading a dead capture is likely to show.
    std::string text(100, static_cast<char>('a' + i % 26));
    auto got = run_task(rt, [](AsyncRuntime& r, std::string owned) -> Task<std::string> {
      auto job = [owned] { return owned + "!"; };  // named: see the note in runtime.h
      co_return co_await r.run_blocking(std::move(job));
    }(rt, text));
    EXPECT_EQ(got, text + "!");
  }
}

TEST(AsyncRuntime, SpawnedFailureDoesNotTakeTheRuntimeDown) {
  test::TempAppDirs dirs;
  AsyncRuntime rt(1, 1);
  rt.spawn([]() -> Task<void> {
    throw std::runtime_error("boom");
    // Never reached, but it makes the lambda a coroutine: without it the throw would happen in the
    // call that builds the task, before spawn is entered.
    co_return;
  }(), "test");
  EXPECT_EQ(run_task(rt, []() -> Task<int> { co_return 1; }()), 1);
}


// Set when the frame that holds it is destroyed, i.e. once its task has unwound.
struct Unwound {
  std::shared_ptr<std::atomic<int>> count;
  ~Unwound() {
    if (count) count->fetch_add(1);
  }
};

Task<void> wait_in_timer(std::shared_ptr<std::atomic<int>> count) {
  Unwound held{std::move(count)};
  co_await sleep_for(std::chrono::hours(1));
}

Task<void> wait_in_race(std::shared_ptr<std::atomic<int>> count) {
  Unwound held{std::move(count)};
  StopSignal never;
  co_await until_stopped(sleep_for(std::chrono::hours(1)), never);
}

// The blocking job is not cut short by a cancel, so the group has to wait out what is left of its
// 50 ms. The hour after it is far beyond the 20 s bound, so only cancellation can end this task in
// time.
Task<void> wait_in_blocking(AsyncRuntime& rt, std::shared_ptr<std::atomic<int>> count) {
  Unwound held{std::move(count)};
  auto work = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
  co_await rt.run_blocking(std::move(work));
  co_await sleep_for(std::chrono::hours(1));
}

TEST(AsyncRuntime, CancellingTheTaskGroupUnwindsEveryWaitingTaskBeforeItReturns) {
  AsyncRuntime rt(2, 1);
  auto count = std::make_shared<std::atomic<int>>(0);
  std::atomic<int> done_calls{0};
  rt.spawn(wait_in_timer(count), "timer");
  rt.spawn(wait_in_race(count), "race");
  rt.spawn(wait_in_blocking(rt, count), "blocking");
  rt.spawn(wait_in_timer(count), [&](std::exception_ptr) { done_calls.fetch_add(1); });
  // Read straight after the spawns: a task counts as running from spawn on, not from its first
  // step.
  EXPECT_EQ(rt.running_tasks(), 4u);

  EXPECT_TRUE(rt.cancel_tasks(std::chrono::seconds(20)));
  EXPECT_EQ(count->load(), 4);
  EXPECT_EQ(done_calls.load(), 1);
  EXPECT_EQ(rt.running_tasks(), 0u);

  // A task started while the group closes is cancelled at once.
  rt.spawn(wait_in_timer(count), "late");
  EXPECT_TRUE(rt.shutdown(std::chrono::seconds(20)));
  EXPECT_EQ(count->load(), 5);
}

// A task the group cancels while it waits ended as asked: only a real failure is logged.
TEST(AsyncRuntime, ACancelledWaitLogsNothingAndAFailureIsLogged) {
  test::TempAppDirs dirs;
  auto count = std::make_shared<std::atomic<int>>(0);
  {
    AsyncRuntime rt(2, 1);
    rt.spawn(wait_in_timer(count), "the timer wait");
    rt.spawn(wait_in_race(count), "the raced wait");
    rt.spawn([]() -> Task<void> {
      StopSignal first, second;
      // The cancellation has to pass through two races, and neither may turn it into a failure
      // that gets logged.
      co_await until_stopped(until_stopped(sleep_for(std::chrono::hours(1)), first), second);
    }(), "the nested race");
    rt.spawn([]() -> Task<void> {
      throw std::runtime_error("the disk is full");
      co_return;
    }(), "the failing task");
    EXPECT_TRUE(rt.cancel_tasks(std::chrono::seconds(20)));
  }
  // Only the timer wait and the raced wait hold the counter, hence 2 of the four tasks.
  EXPECT_EQ(count->load(), 2);
  std::ifstream in(app_log_path());
  const std::string log(std::istreambuf_iterator<char>(in), {});
  EXPECT_NE(log.find("task the failing task failed: the disk is full"), std::string::npos) << log;
  for (std::string_view waited : {"the timer wait", "the raced wait", "the nested race"})
    EXPECT_EQ(log.find(fmt::format("task {} failed", waited)), std::string::npos) << log;
}

TEST(AsyncRuntime, ATaskThatOutlivesTheBoundIsReported) {
  AsyncRuntime rt(2, 1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto work = [released] { released.wait(); };
  rt.spawn([](AsyncRuntime& r, decltype(work) w) -> Task<void> { co_await r.run_blocking(std::move(w)); }(rt, work),
           "stuck in blocking work");
  // The job is still waiting on `released` when the 50 ms run out, so the answer is false and the
  // task stays counted. The promise must be set before shutdown, which can answer true only once
  // the job has ended.
  EXPECT_FALSE(rt.cancel_tasks(std::chrono::milliseconds(50)));
  EXPECT_EQ(rt.running_tasks(), 1u);
  release.set_value();
  EXPECT_TRUE(rt.shutdown(std::chrono::seconds(20)));
}

}  // namespace
}  // namespace qv
