// The start pass of queued background tasks against a real tasks.db: the running limit, the
// oldest first, the refill when a run ends, and tasks whose prepared run is gone.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <set>

#include "app/background/runner.h"
#include "app/background/start_queue.h"
#include "app/settings/settings.h"
#include "tests/background/task_events.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

using namespace std::chrono_literals;

// Runs that block until the test lets them end.
class Gate {
 public:
  RunRequest request(std::string id) {
    RunRequest r;
    r.run = [this, id](const BackgroundTask& running, const std::string& key) {
      std::unique_lock lock(mu_);
      started_.insert(id);
      keys_.push_back(key);
      EXPECT_EQ(running.status, "running");
      cv_.wait(lock, [&] { return open_; });
    };
    return r;
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::set<std::string> started() {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<std::string> keys() {
    std::lock_guard lock(mu_);
    return keys_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  std::set<std::string> started_;
  std::vector<std::string> keys_;
};

class StartPass : public ::testing::Test {
 protected:
  StartPass() {
    events.changed = [this](const BackgroundTask& t) {
      std::lock_guard lock(mu);
      changed.push_back(t);
    };
    services.events = &events;
  }
  ~StartPass() override {
    gate.open();
    EXPECT_TRUE(test::eventually([this] { return starts->running_task_count() == 0; }));
    // No run of this test may outlive it: a run that has left the running table may still be
    // in its refill pass, using the services and this test's folders, until it lets go of the
    // queue.
    std::weak_ptr<StartQueue> held = starts;
    starts.reset();
    EXPECT_TRUE(test::eventually([&] { return held.expired(); }));
  }

  void limit(std::uint32_t max) {
    settings::Settings s;
    s.background_tasks_max = max;
    ASSERT_TRUE(settings::write_settings(s).ok());
  }

  void queue(const std::string& id, std::int64_t created, bool prepared = true) {
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    BackgroundTask t;
    t.id = id;
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:conversation#subagent:1";
    t.title = "task " + id;
    t.prompt = "do it";
    t.status = "queued";
    t.created_at = created;
    t.updated_at = created;
    if (id == "acked") t.ack_run_id = "run-7";
    ASSERT_TRUE(insert_background_task(*db, t).ok());
    if (prepared) starts->store_run_request(id, gate.request(id));
  }

  std::string status(const std::string& id) {
    auto t = load_background_task(starts->tasks(), id);
    return t ? t->status : t.error().message;
  }

  std::vector<BackgroundTask> changes() {
    std::lock_guard lock(mu);
    return changed;
  }

  test::TempAppDirs dirs;
  Gate gate;
  std::shared_ptr<StartQueue> starts = std::make_shared<StartQueue>();
  test::TaskEvents events;
  StartServices services;
  std::mutex mu;
  std::vector<BackgroundTask> changed;
};

TEST_F(StartPass, TheLimitComesFromTheSettings) {
  struct Case {
    std::uint32_t setting;
    std::size_t running;
  };
  for (auto c : {Case{0, 1}, Case{1, 1}, Case{3, 3}, Case{20, 8}}) {
    SCOPED_TRACE(c.setting);
    EXPECT_EQ(background_task_limit(c.setting), c.running);
  }
  limit(20);
  for (int i = 0; i < 10; ++i) queue("t" + std::to_string(i), 100 + i);
  start_queued_background_tasks(*starts, services);
  EXPECT_EQ(starts->running_task_count(), 8u);
  EXPECT_EQ(status("t7"), "running");
  EXPECT_EQ(status("t8"), "queued");
  EXPECT_EQ(status("t9"), "queued");
}

TEST_F(StartPass, OldestFirstAndAFreedPlaceIsFilled) {
  limit(1);
  queue("late", 300);
  queue("acked", 100);
  queue("middle", 200);
  start_queued_background_tasks(*starts, services);
  ASSERT_TRUE(test::eventually([&] { return gate.started().count("acked") == 1; }));
  EXPECT_EQ(starts->running_task_count(), 1u);
  EXPECT_EQ(status("acked"), "running");
  EXPECT_EQ(status("middle"), "queued");
  auto announced = changes();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].id, "acked");
  EXPECT_EQ(announced[0].status, "running");
  EXPECT_TRUE(announced[0].started_at.has_value());
  auto stored = load_background_task(starts->tasks(), "acked");
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->started_at.has_value());

  // Each ended run makes room for the next oldest.
  gate.open();
  ASSERT_TRUE(test::eventually([&] { return gate.started().size() == 3; }));
  EXPECT_EQ(gate.keys(), (std::vector<std::string>{"run-7", "background-middle", "background-late"}));
}

TEST_F(StartPass, ATaskWithoutItsPreparedRunFailsAndThePassGoesOn) {
  limit(2);
  queue("lost", 100, false);
  queue("kept", 200);
  start_queued_background_tasks(*starts, services);
  auto lost = load_background_task(starts->tasks(), "lost");
  ASSERT_TRUE(lost);
  EXPECT_EQ(lost->status, "failed");
  EXPECT_EQ(lost->detail, std::string(kNotPreparedDetail));
  EXPECT_TRUE(lost->ended_at.has_value());
  EXPECT_EQ(status("kept"), "running");
  auto announced = changes();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].id, "lost");
  EXPECT_EQ(announced[0].status, "failed");
  EXPECT_EQ(announced[0].detail, std::string(kNotPreparedDetail));
  EXPECT_EQ(announced[1].id, "kept");
}

// A runner thread that cannot be had leaves no task "running": the task fails with its
// sentence, the run table and the thread count are as before, and the pass goes on.
TEST_F(StartPass, ATaskWhoseRunnerCannotStartFailsAndLeavesNothingRunning) {
  starts = std::make_shared<StartQueue>(std::make_shared<TasksStore>(), std::size_t{1} << 60);
  limit(2);
  queue("first", 100);
  queue("second", 200);
  start_queued_background_tasks(*starts, services);
  for (const std::string id : {"first", "second"}) {
    SCOPED_TRACE(id);
    auto stored = load_background_task(starts->tasks(), id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->status, "failed");
    EXPECT_EQ(stored->detail, std::string(kRunnerNotStarted));
    EXPECT_FALSE(starts->knows(id));
  }
  EXPECT_TRUE(gate.started().empty());
  EXPECT_EQ(starts->running_task_count(), 0u);
  auto announced = changes();
  ASSERT_EQ(announced.size(), 4u);
  EXPECT_EQ(announced[0].status, "running");
  EXPECT_EQ(announced[1].status, "failed");
  EXPECT_EQ(announced[1].detail, std::string(kRunnerNotStarted));
  EXPECT_EQ(announced[3].id, "second");
  // No runner thread is counted, so the exit's wait is over at once.
  EXPECT_TRUE(starts->close(std::chrono::milliseconds(0)));
}

TEST_F(StartPass, WithoutAStoreNothingHappens) {
  // The data folder is a file: the store cannot open.
  std::filesystem::create_directories(dirs.data().parent_path());
  { std::ofstream(dirs.data()) << "not a folder"; }
  start_queued_background_tasks(*starts, services);
  EXPECT_TRUE(changes().empty());
  EXPECT_EQ(starts->running_task_count(), 0u);
}

// At exit the queue is closed: no task starts any more, and a run whose turn ends after the
// close never reaches its wrap-up (its row stays "running" for the next start, and nothing it
// would touch has to outlive the program).
TEST(ExitClose, NoStartAfterTheCloseAndATurnEndingLaterParks) {
  test::TempAppDirs dirs;
  // The parked runner's job keeps the queue alive until the test program ends.
  auto starts = std::make_shared<StartQueue>();
  std::mutex mu;
  std::condition_variable cv;
  bool in_turn = false, release = false, turn_returned = false;
  std::atomic<int> announced{0};
  test::TaskEvents heard;
  heard.changed = [&](const BackgroundTask&) { ++announced; };
  auto insert = [](const std::string& id, std::int64_t at) {
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    BackgroundTask t;
    t.id = id;
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.child_key = "quon:conversation#subagent:" + id;
    t.title = id;
    t.prompt = "do it";
    t.status = "queued";
    t.created_at = at;
    t.updated_at = at;
    ASSERT_TRUE(insert_background_task(*db, t).ok());
  };
  auto request = [&] {
    RunRequest r;
    r.run = [&, flag = r.run_flag](const BackgroundTask& running, const std::string&) {
      RunnerServices s;
      s.queue = starts.get();
      s.events = &heard;
      run_background_task(s, running, *flag, [&]() -> Result<std::string> {
        std::unique_lock lock(mu);
        in_turn = true;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
        turn_returned = true;
        return std::string("done");
      });
    };
    return r;
  };
  insert("a", 1);
  starts->store_run_request("a", request());
  start_queued_background_tasks(*starts, {});
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return in_turn; }));
  }
  ASSERT_TRUE(starts->close(10s));
  EXPECT_EQ(starts->runners_in_turns(), 1u);

  insert("b", 2);
  starts->store_run_request("b", request());
  start_queued_background_tasks(*starts, {});
  auto status = [&](const std::string& id) {
    auto t = load_background_task(starts->tasks(), id);
    return t ? t->status : t.error().message;
  };
  EXPECT_EQ(status("b"), "queued");

  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  ASSERT_TRUE(test::eventually([&] {
    std::lock_guard lock(mu);
    return turn_returned;
  }));
  // The ended turn must not be settled: the row stays as the exit found it.
  EXPECT_FALSE(test::eventually([&] { return status("a") != "running" || announced > 0; }, 1s));
  EXPECT_EQ(starts->runners_in_turns(), 1u);
}

}  // namespace
}  // namespace qv::background
