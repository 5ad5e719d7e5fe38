// The watchdog on an injected clock against a real tasks.db and start queue: a task whose
// thread gains no message for more than ten minutes is stopped (marked stalled, its flag
// cleared, its processes stopped), progress keeps a task alive, and only running tasks are
// judged.
#include <gtest/gtest.h>

#include <map>

#include "app/background/watchdog.h"
#include "tests/support/recorded_log.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

// The chat path as the watchdog reads it: each thread's count from `messages`, and the tasks
// whose processes it stopped.
class WatchedThreads final : public ThreadActivity, public TaskSteering {
 public:
  std::size_t message_count(const std::string& child_key) const override {
    auto it = messages.find(child_key);
    return it != messages.end() ? it->second : 0;
  }
  void stop_processes(const BackgroundTask& task) const override { stopped.push_back(task.id); }
  void put_waiting_text(std::string, std::string, std::uint64_t) const override {}
  Result<RunRequest> prepare_run(const BackgroundTask&) const override { return RunRequest{}; }
  void pause_goal(ipc::EventSink*, const BackgroundTask&) const override {}
  bool paused_all() const override { return false; }

  std::map<std::string, std::size_t> messages;
  mutable std::vector<std::string> stopped;
};

class Watchdog : public ::testing::Test {
 protected:
  Watchdog() {
    s.queue = queue.get();
    s.registries = &registries;
    s.threads = &threads;
    s.steering = &threads;
    s.log = &log;
  }

  std::shared_ptr<std::atomic<bool>> add(const std::string& id, const std::string& status) {
    auto db = open_tasks_db();
    EXPECT_TRUE(db) << db.error().message;
    BackgroundTask t;
    t.id = id;
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:task:" + id;
    t.title = id;
    t.prompt = "work";
    t.status = status;
    t.created_at = t.updated_at = 1;
    if (db) {
      EXPECT_TRUE(insert_background_task(*db, t));
    }
    auto flag = std::make_shared<std::atomic<bool>>(true);
    queue->mark_running(id, flag);
    return flag;
  }

  test::TempAppDirs dirs;
  std::shared_ptr<StartQueue> queue = std::make_shared<StartQueue>();
  BackgroundRegistries registries;
  WatchedThreads threads;
  std::map<std::string, std::size_t>& messages = threads.messages;
  std::vector<std::string>& stopped = threads.stopped;
  test::RecordedLog log;
  WatchdogServices s;
};

TEST_F(Watchdog, ATaskWithoutNewMessagesForTenMinutesIsStopped) {
  auto stuck = add("stuck", "running");
  auto busy = add("busy", "running");
  auto leaving = add("leaving", "cancelling");
  messages["quon:task:stuck"] = 2;
  // Checks a minute apart; "busy" gains a message every nine minutes.
  struct Check {
    std::int64_t at;
    std::size_t busy_messages;
    bool stuck_stopped;
  };
  const Check checks[] = {
      {60'000, 2, false},   // the first check only records
      {600'000, 2, false},  // 540 s unchanged
      {599'999 + 60'000, 2, false},  // exactly 599,999 ms: not yet
      {660'000, 3, true},   // more than 599,999 ms
      {1'200'000, 4, true},
  };
  for (const auto& c : checks) {
    SCOPED_TRACE(c.at);
    messages["quon:task:busy"] = c.busy_messages;
    watchdog_check(s, c.at);
    EXPECT_EQ(registries.stalled.contains("stuck"), c.stuck_stopped);
    EXPECT_EQ(stuck->load(), !c.stuck_stopped);
    EXPECT_TRUE(busy->load());
    EXPECT_FALSE(registries.stalled.contains("busy"));
  }
  // A cancelling task is never judged, however long it sits.
  EXPECT_TRUE(leaving->load());
  EXPECT_FALSE(registries.seen.find("leaving"));
  // Each check that finds the task stalled stops it again until its runner ends it.
  EXPECT_EQ(stopped, (std::vector<std::string>{"stuck", "stuck"}));
  const auto logs = log.lines();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0], "ui  watchdog stopped a stalled background task stuck");
  // The stored time stays at the first sight of the unchanged count.
  ASSERT_TRUE(registries.seen.find("stuck"));
  EXPECT_EQ(registries.seen.find("stuck")->since_ms, 60'000);
}

TEST_F(Watchdog, WithNothingRunningWhatItSawIsForgotten) {
  add("t1", "running");
  watchdog_check(s, 60'000);
  ASSERT_TRUE(registries.seen.find("t1"));
  queue->unmark_running("t1");
  watchdog_check(s, 120'000);
  EXPECT_FALSE(registries.seen.find("t1"));
  EXPECT_TRUE(stopped.empty());
}

}  // namespace
}  // namespace qv::background
