// Tasks a turn hands to the background against a real tasks.db: its acknowledgment queues
// them in order and starts them within the limit, a stopped turn cancels them and drops
// their prepared runs, and the guard does either exactly once.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "app/background/scheduling.h"
#include "app/background/task_control.h"
#include "app/settings/settings.h"
#include "tests/background/task_events.h"
#include "tests/support/fresh_statements.h"
#include "tests/support/program_child.h"
#include "tests/support/recorded_log.h"
#include "tests/support/fake_time.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

// A task that a turn has prepared but not yet acknowledged. The run id ties it to that turn, and
// the creation time decides its place in the order. Both time stamps start equal, so a later
// update stands out.
BackgroundTask scheduled(const std::string& id, const std::string& run, std::int64_t created) {
  BackgroundTask t;
  t.id = id;
  t.companion_id = "quon";
  t.parent_key = "quon:conversation";
  t.conversation_id = "c1";
  t.child_key = "quon:task:" + id;
  t.title = "Task " + id;
  t.prompt = t.title;
  t.status = "scheduled";
  t.ack_run_id = run;
  t.created_at = created;
  t.updated_at = created;
  return t;
}

// The turn's look at its acknowledged tasks and the start pass read task rows again and
// again: after the first read, each is the connection's kept statement.
TEST(TaskRows, AReadAgainRunsTheKeptStatement) {
  test::TempAppDirs dirs;
  TasksStore tasks;
  ASSERT_TRUE(tasks.use([](Db& db) { return insert_background_task(db, scheduled("a", "run-1", 10)); }));
  // Makes the same three reads each time: one row, the unfinished list, and an id that does not
  // exist, whose load must fail. Using one lambda for both rounds means that the second asks for
  // nothing new.
  auto read = [&tasks] {
    std::vector<std::string> seen;
    auto one = load_background_task(tasks, "a");
    EXPECT_TRUE(one) << one.error().message;
    if (one) seen.push_back(one->id + " " + one->status);
    auto unfinished = list_unfinished_background_tasks(tasks);
    EXPECT_TRUE(unfinished) << unfinished.error().message;
    if (unfinished)
      for (const auto& t : *unfinished) seen.push_back(t.id);
    EXPECT_FALSE(load_background_task(tasks, "gone"));
    return seen;
  };
  const auto first = read();
  EXPECT_EQ(first, (std::vector<std::string>{"a scheduled", "a"}));
  // Takes the raw handle of the store's own connection, because prepared statements belong to a
  // connection and those of another would say nothing here.
  auto handle = tasks.use([](Db& db) -> Result<sqlite3*> { return db.handle(); });
  ASSERT_TRUE(handle);
  // Has to come after the first round, which is allowed to prepare its statements. From here on
  // the list of newly prepared texts must stay empty.
  test::FreshStatements fresh(*handle);
  EXPECT_EQ(read(), first);
  EXPECT_EQ(fresh.texts(), std::vector<std::string>{});
}

// Prepared runs record that they started and then block until the test releases them. With a limit
// of one, a started task therefore holds the only place for as long as the test wants, and the
// queue's state can be checked without a race.
class Scheduling : public ::testing::Test {
 protected:
  Scheduling() {
    settings::Settings one;
    one.background_tasks_max = 1;
    EXPECT_TRUE(settings::write_settings(one));
    events.other = [this](std::string_view event, const OrderedJson& p) {
      if (event == "background-scheduled") record("scheduled " + p.dump());
    };
    events.changed = [this](const BackgroundTask& t) { record("changed " + t.id + " " + t.status); };
    services.events = &events;
    services.log = &log;
  }
  ~Scheduling() override {
    // The release comes before the wait, as a blocked run would otherwise keep its place and the
    // count would never reach zero. Both lines are needed: the value lets a run pass, and the
    // notification wakes one that already sleeps.
    release = true;
    release.notify_all();
    EXPECT_TRUE(test::eventually([this] { return queue->running_task_count() == 0; }));
    // No run may outlive the test: a finished run still makes its refill pass.
    std::weak_ptr<StartQueue> held = queue;
    queue.reset();
    EXPECT_TRUE(test::eventually([&] { return held.expired(); }));
  }

  // Without a prepared run the row exists but there is nothing to start, which is enough for a
  // test that only deletes it.
  void insert(const BackgroundTask& t, bool prepared = true) {
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(insert_background_task(*db, t));
    if (!prepared) return;
    RunRequest r;
    r.run = [this](const BackgroundTask& running, const std::string& key) {
      // Recorded before the wait, so a test can see the start while the run still holds its place.
      record("run " + running.id + " " + key);
      release.wait(false);
    };
    queue->store_run_request(t.id, std::move(r));
  }
  void record(std::string line) {
    std::lock_guard lock(mu);
    trail.push_back(std::move(line));
  }
  // Returns a copy made under the lock, since a run may add a line while the caller is still
  // comparing.
  std::vector<std::string> heard() {
    std::lock_guard lock(mu);
    return trail;
  }
  BackgroundTask row(const std::string& id) {
    auto t = load_background_task(queue->tasks(), id);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : BackgroundTask{};
  }

  test::TempAppDirs dirs;
  std::shared_ptr<StartQueue> queue = std::make_shared<StartQueue>();
  test::TaskEvents events;
  test::RecordedLog log;
  ScheduleServices services;
  test::FakeTime clock{5000};
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<std::string> trail;
};

// The younger task is inserted first, so insertion order cannot pass for age. Both tasks are
// queued and announced, two lines each, before the start pass adds "changed a running" and the run
// itself: six lines.
TEST_F(Scheduling, TheAcknowledgmentQueuesTheTurnsTasksOnceOldestFirstAndStartsThem) {
  insert(scheduled("b", "run-1", 200));
  insert(scheduled("a", "run-1", 100));
  insert(scheduled("other", "run-2", 50));
  schedule_background_tasks(*queue, "run-1", services, clock);

  EXPECT_EQ(row("other").status, "scheduled");
  EXPECT_EQ(row("b").status, "queued");  // the limit of one holds it
  EXPECT_EQ(row("b").updated_at, 5000);
  // The last line comes from the run and may arrive after the call has returned, so the test waits
  // for the count before it reads by position.
  ASSERT_TRUE(test::eventually([&] { return heard().size() == 6; }));
  const auto lines = heard();
  // The payload must show the task as already queued and stamped 5000, not as it was inserted, so
  // the expected row is built with both changes.
  BackgroundTask queued_a = scheduled("a", "run-1", 100);
  queued_a.status = "queued";
  queued_a.updated_at = 5000;
  const OrderedJson payload = {{"conversationId", "c1"}, {"runId", "run-1"}, {"task", write_background_task_json(queued_a)}};
  EXPECT_EQ(lines[0], "scheduled " + payload.dump());
  EXPECT_EQ(lines[1], "changed a queued");
  EXPECT_TRUE(lines[2].starts_with("scheduled ") && lines[2].find("\"id\":\"b\"") != std::string::npos) << lines[2];
  EXPECT_EQ(lines[3], "changed b queued");
  EXPECT_EQ(lines[4], "changed a running");
  EXPECT_EQ(lines[5], "run a run-1");

  // A second acknowledgment of the same turn finds nothing left to queue.
  schedule_background_tasks(*queue, "run-1", services, clock);
  // Still six: the first task is blocked and keeps the only place, so the second cannot start and
  // add lines of its own.
  EXPECT_EQ(heard().size(), 6u);
}

// A turn that scheduled nothing still gives a task waiting in the queue its start; with none
// waiting, its acknowledgment changes nothing.
TEST_F(Scheduling, ATurnWithoutTasksStartsOneThatWaitsInTheQueue) {
  // Belongs to another turn and is not acknowledged. It must stay "scheduled" through both calls,
  // even when there is room to start it.
  insert(scheduled("other", "run-2", 50));
  schedule_background_tasks(*queue, "run-1", services, clock);
  EXPECT_EQ(row("other").status, "scheduled");
  EXPECT_TRUE(heard().empty());

  BackgroundTask waiting = scheduled("w", "run-0", 100);
  waiting.status = "queued";
  insert(waiting);
  schedule_background_tasks(*queue, "run-1", services, clock);
  ASSERT_TRUE(test::eventually([&] { return heard().size() == 2; }));
  EXPECT_EQ(heard(), (std::vector<std::string>{"changed w running", "run w run-0"}));
  EXPECT_EQ(row("other").status, "scheduled");
}

TEST_F(Scheduling, AnAbandonedTaskTheStoreWillNotEndIsLogged) {
  insert(scheduled("a", "run-1", 100));
  // The trigger makes the database refuse each update of the table, so the cancel fails inside the
  // store and the row keeps its old status.
  ASSERT_TRUE(queue->tasks().use(
      [](Db& db) { return db.exec("CREATE TRIGGER kept BEFORE UPDATE ON background_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END"); }));
  abandon_unacknowledged_tasks(*queue, "run-1", clock);
  EXPECT_EQ(row("a").status, "scheduled");
  const std::string text = dirs.log_text();
  const auto at = text.find("ui  the end of background task a before its acknowledgment not written: ");
  ASSERT_NE(at, std::string::npos) << text;
  // Searched from the start of the log line onwards, so the database's reason has to follow that
  // line and cannot be matched in earlier text.
  EXPECT_NE(text.find("refused", at), std::string::npos) << text;
}

// What the task store could not do is logged as this program's own lines: "ui  " first.
TEST_F(Scheduling, WhatTheTaskStoreCouldNotDoIsLoggedAsTheProgramsOwnLines) {
  auto logged = [this](std::string_view line) { return dirs.log_text().find(line) != std::string::npos; };
  update_background_task_status(queue->tasks(), "gone", "failed", std::nullopt, clock);
  EXPECT_TRUE(logged("ui  background task gone not set to failed: That background task no longer exists.")) << dirs.log_text();

  BackgroundTask hers = scheduled("h", "run-9", 10);
  hers.companion_id = "ada";
  insert(hers, false);
  ASSERT_TRUE(queue->tasks().use([](Db& db) {
    return db.exec("CREATE TRIGGER kept BEFORE DELETE ON background_tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  }));
  delete_companion_tasks(queue->tasks(), "ada");
  EXPECT_TRUE(logged("ui  background tasks of ada kept: ")) << dirs.log_text();
  // Removed again because the companion removal further down has to be able to delete rows.
  ASSERT_TRUE(queue->tasks().use([](Db& db) { return db.exec("DROP TRIGGER kept"); }));

  // A run that does not end while its companion is removed.
  BackgroundTask running = scheduled("r", "run-1", 100);
  running.status = "queued";
  insert(running);
  start_queued_background_tasks(*queue, {&events}, clock);
  ASSERT_TRUE(test::eventually([this] { return queue->running_task_count() == 1; }));
  // A wait of zero: the run is still blocked, so it cannot have ended and the removal has to give
  // up waiting and log it.
  remove_companion_tasks(*queue, "quon", std::chrono::milliseconds(0));
  EXPECT_TRUE(logged("ui  background tasks of quon still ending after the deletion")) << dirs.log_text();
  release = true;
  release.notify_all();
  ASSERT_TRUE(test::eventually([this] { return queue->running_task_count() == 0; }));

  // A table that lost its rules: a row without a companion cannot be read, nor can the ids
  // of a table that is gone.
  ASSERT_TRUE(queue->tasks().use([](Db& db) {
    // The new table has the same columns but no constraints, which lets in a row whose companion
    // is null. The reader cannot turn that into a task, so the start pass fails at reading the
    // queue.
    return db.exec(
        "DROP TABLE background_tasks; CREATE TABLE background_tasks (id TEXT, companion_id TEXT, parent_key TEXT, "
        "conversation_id TEXT, child_key TEXT, title TEXT, prompt TEXT, acknowledgment TEXT, agent TEXT, status TEXT, "
        "ack_run_id TEXT, detail TEXT, result TEXT, created_at INTEGER, updated_at INTEGER, started_at INTEGER, "
        "ended_at INTEGER, routine_id TEXT, resumed INTEGER, origin TEXT); "
        "INSERT INTO background_tasks(id, status, created_at) VALUES ('bare', 'queued', 1);");
  }));
  start_queued_background_tasks(*queue, {&events}, clock);
  EXPECT_TRUE(logged("ui  The background task queue could not be read: ")) << dirs.log_text();
  // With the table gone, even the list of ids to stop cannot be read, and this leads to a
  // different log line than the unreadable row.
  ASSERT_TRUE(queue->tasks().use([](Db& db) { return db.exec("DROP TABLE background_tasks"); }));
  remove_companion_tasks(*queue, "bo", std::chrono::milliseconds(0));
  EXPECT_TRUE(logged("ui  background tasks of bo not stopped: ")) << dirs.log_text();
}

// Cancelling covers the stored row and the run kept in memory. Taking the request of "a" finds
// nothing, while the one of the other turn's task is still there, so the drop follows the turn and
// does not empty the queue.
TEST_F(Scheduling, AStoppedTurnCancelsItsTasksAndDropsTheirRuns) {
  insert(scheduled("a", "run-1", 100));
  insert(scheduled("other", "run-2", 50));
  abandon_unacknowledged_tasks(*queue, "run-1", clock);
  const auto a = row("a");
  EXPECT_EQ(a.status, "cancelled");
  EXPECT_EQ(a.detail, std::string(kAbandonedDetail));
  EXPECT_EQ(a.ended_at, 5000);
  EXPECT_FALSE(queue->take_run_request("a"));
  EXPECT_TRUE(queue->take_run_request("other"));
  EXPECT_EQ(row("other").status, "scheduled");
  EXPECT_TRUE(heard().empty());  // no event for abandoned tasks
}

// The first guard is acknowledged twice and then leaves its scope: one step is recorded and no
// abandon follows. The second is dropped unacknowledged and abandons in its destructor, so the
// scopes themselves are part of the test.
TEST(BackgroundAckGuardTest, AcknowledgesOnceOrAbandonsWhenDropped) {
  std::vector<std::string> steps;
  // The list is captured by reference and the word by copy, because the parameter is gone by the
  // time the guard calls the step.
  auto step = [&](std::string what) { return [&steps, what](const std::string& run) { steps.push_back(what + run); }; };
  {
    BackgroundAckGuard guard("r1", step("ack "), step("abandon "));
    guard.acknowledge();
    guard.acknowledge();
    EXPECT_TRUE(guard.acknowledged());
  }
  { BackgroundAckGuard guard("r2", step("ack "), step("abandon ")); }
  EXPECT_EQ(steps, (std::vector<std::string>{"ack r1", "abandon r2"}));
}

}  // namespace
}  // namespace qv::background
