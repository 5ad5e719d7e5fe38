// The accessibility worker: one thread reused by requests, a fresh one after a job that hangs
// or dies, start failures, and the bound on abandoned workers still stuck in hung jobs. The
// deadlines are shortened; a hung job waits on a latch the test opens at its end.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/computer_use/worker.h"

namespace qv::computer_use {
namespace {

using namespace std::chrono_literals;

// Counts its jobs, as the element refs of one worker are counted.
struct Counter final : WorkerContext {
  int jobs = 0;
  std::thread::id thread = std::this_thread::get_id();
};

// Holds hung jobs until the test lets them go.
class Latch {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Fixture {
  std::atomic<int> starts{0};
  // Shared with the hung jobs, which may still be waking up after the fixture is gone.
  std::shared_ptr<Latch> hung = std::make_shared<Latch>();
  std::unique_ptr<AccessibilityWorker> worker;

  explicit Fixture(WorkerLimits limits = {.start = 10s, .reply = 10s, .stuck_workers = 3}) {
    worker = std::make_unique<AccessibilityWorker>(
        [this]() -> Result<std::unique_ptr<WorkerContext>> {
          ++starts;
          return std::unique_ptr<WorkerContext>(new Counter);
        },
        limits);
  }
  ~Fixture() { hung->open(); }

  // The job's number on its worker.
  Result<int> count() {
    return worker->request<int>([](WorkerContext& c) -> Result<int> { return ++static_cast<Counter&>(c).jobs; });
  }
  Result<int> hang() {
    return worker->request<int>([latch = hung](WorkerContext&) -> Result<int> {
      latch->wait();
      return 0;
    });
  }
  Result<int> die() {
    return worker->request<int>([](WorkerContext&) -> Result<int> { throw std::runtime_error("crashed"); });
  }
};

// Asks until `ok` holds or 10 s have gone by (a released worker ends a moment later).
template <class F>
Result<int> until_answered(F ask) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto r = ask();
    if (r || std::chrono::steady_clock::now() > until) return r;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(AccessibilityWorkerTest, RequestsShareOneWorker) {
  Fixture f;
  EXPECT_EQ(f.count().value_or(-1), 1);
  EXPECT_EQ(f.count().value_or(-1), 2);
  auto thread = f.worker->request<std::thread::id>(
      [](WorkerContext& c) -> Result<std::thread::id> { return static_cast<Counter&>(c).thread; });
  ASSERT_TRUE(thread);
  EXPECT_NE(*thread, std::this_thread::get_id());
  EXPECT_EQ(f.starts, 1);
  auto refused = f.worker->request<int>([](WorkerContext&) -> Result<int> { return Error("no such element"); });
  EXPECT_EQ(refused.error().message, "no such element");
  EXPECT_EQ(f.starts, 1);
}

TEST(AccessibilityWorkerTest, AHungJobTimesOutAndANewWorkerAnswers) {
  Fixture f({.start = 10s, .reply = 100ms, .stuck_workers = 3});
  EXPECT_EQ(f.count().value_or(-1), 1);
  auto hung = f.hang();
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, worker_hung_text());
  EXPECT_EQ(worker_hung_text(), "AT-SPI did not answer in time: an app may be hung. Capture again or use coordinates.");
  // A fresh worker with a fresh context: its count starts again.
  EXPECT_EQ(f.count().value_or(-1), 1);
  EXPECT_EQ(f.starts, 2);
}

TEST(AccessibilityWorkerTest, AJobThatDiesAnswersAtOnce) {
  Fixture f;  // a 10 s deadline that the answer must not wait for
  const auto before = std::chrono::steady_clock::now();
  auto died = f.die();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  ASSERT_FALSE(died);
  EXPECT_EQ(died.error().message, worker_hung_text());
  EXPECT_EQ(f.count().value_or(-1), 1);
  EXPECT_EQ(f.starts, 2);
}

TEST(AccessibilityWorkerTest, StartFailures) {
  struct Case {
    const char* what;
    std::function<Result<std::unique_ptr<WorkerContext>>(const std::shared_ptr<Latch>&)> start;
    std::string error;
  };
  const Case cases[] = {
      {"the service is missing",
       [](const std::shared_ptr<Latch>&) -> Result<std::unique_ptr<WorkerContext>> { return Error("AT-SPI is unavailable: no bus"); },
       "AT-SPI is unavailable: no bus"},
      {"the start never reports",
       [](const std::shared_ptr<Latch>& l) -> Result<std::unique_ptr<WorkerContext>> {
         l->wait();
         return std::unique_ptr<WorkerContext>(new Counter);
       },
       worker_did_not_start_text()},
      {"the start throws", [](const std::shared_ptr<Latch>&) -> Result<std::unique_ptr<WorkerContext>> { throw std::runtime_error("x"); },
       worker_did_not_start_text()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto latch = std::make_shared<Latch>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    AccessibilityWorker worker([starts, latch, start = c.start] { ++*starts; return start(latch); },
                               {.start = 100ms, .reply = 10s});
    auto r = worker.request<int>([](WorkerContext&) -> Result<int> { return 7; });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // Every request tries again from scratch.
    EXPECT_FALSE(worker.request<int>([](WorkerContext&) -> Result<int> { return 7; }));
    EXPECT_EQ(*starts, 2);
    latch->open();
  }
}

TEST(AccessibilityWorkerTest, StuckWorkersAreBounded) {
  Fixture f({.start = 10s, .reply = 50ms, .stuck_workers = 2});
  EXPECT_EQ(f.hang().error().message, worker_hung_text());
  EXPECT_EQ(f.hang().error().message, worker_hung_text());
  EXPECT_EQ(f.starts, 2);
  // Two workers are stuck: the next request answers at once and starts no third thread.
  for (int i = 0; i < 3; ++i) {
    auto r = f.count();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, worker_hung_text());
  }
  EXPECT_EQ(f.starts, 2);
  // Once the hung app answers, the stuck workers end and a new one serves again.
  f.hung->open();
  EXPECT_EQ(until_answered([&] { return f.count(); }).value_or(-1), 1);
  EXPECT_EQ(f.starts, 3);
}

}  // namespace
}  // namespace qv::computer_use
