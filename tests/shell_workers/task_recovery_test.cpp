// Recovery of cut-off background tasks on a real tasks.db in a temp data folder.
#include <gtest/gtest.h>

#include "app/background/tasks.h"
#include "app/core/files.h"
#include "app/shell/workers/task_recovery.h"
#include "tests/support/recording_sink.h"
#include "tests/support/fake_time.h"
#include "tests/support/temp_dir.h"

namespace qv::shell::workers {
namespace {

using background::BackgroundTask;

constexpr std::int64_t kNow = 1'800'000'000'000;

BackgroundTask task(std::string id, std::string status, std::int64_t age_ms, std::optional<std::string> routine = {}) {
  BackgroundTask t;
  t.id = std::move(id);
  t.companion_id = "ana";
  t.parent_key = "ana:conversation";
  t.conversation_id = "c1";
  t.child_key = "ana:conversation#subagent:1";
  t.title = "Look it up";
  t.prompt = "Find the answer.";
  t.acknowledgment = "On it.";
  t.status = std::move(status);
  t.detail = "Working…";
  t.result = "half";
  t.created_at = kNow - age_ms;
  t.updated_at = t.created_at;
  t.started_at = t.created_at;
  t.routine_id = std::move(routine);
  return t;
}

void insert(const std::vector<BackgroundTask>& tasks) {
  auto db = background::open_tasks_db();
  ASSERT_TRUE(db) << db.error().message;
  for (const auto& t : tasks) ASSERT_TRUE(background::insert_background_task(*db, t)) << t.id;
}

std::int64_t resumed_mark(const std::string& id) {
  auto db = background::open_tasks_db();
  auto st = db->prepare("SELECT resumed FROM background_tasks WHERE id=?1");
  st->bind(1, id);
  EXPECT_TRUE(st->step().value_or(false));
  return st->int64(0);
}

// The areas above as the recovery meets them, each call in one trail.
struct Recorder final : ipc::EventSink, RecoveryNotes, RecoveryRuns {
  mutable std::vector<std::string> calls;
  mutable std::vector<std::string> keys;
  bool fail_preparation = false;

  RecoveryServices services(bool with_preparation = true) {
    return {.events = this, .notes = this, .runs = with_preparation ? this : nullptr};
  }

  void emit_all(std::string_view event, const OrderedJson& payload) override {
    if (event == "background-task-changed")
      calls.push_back("changed " + payload["task"]["id"].get<std::string>() + " " +
                      payload["task"]["status"].get<std::string>());
  }
  void emit_to(std::string_view, std::string_view event, const OrderedJson& payload) override {
    emit_all(event, payload);
  }
  void post_note(const BackgroundTask& t, std::string_view note) const override {
    calls.push_back("note " + t.id + ": " + std::string(note));
  }
  void raise_checkin(const BackgroundTask& t) const override { calls.push_back("checkin " + t.id + " " + t.status); }
  void finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                          const std::optional<std::string>& detail) const override {
    calls.push_back("routine " + routine.value_or("-") + " " + std::string(status) + " " + detail.value_or("-"));
  }
  bool started_in_this_run(const BackgroundTask&) const override { return false; }
  Result<std::function<void()>> prepare_run(const BackgroundTask& t, const std::string& key) const override {
    calls.push_back("prepare " + t.id + " " + t.status);
    if (fail_preparation) return fail("The companion no longer exists.");
    keys.push_back(key);
    return std::function<void()>([this, id = t.id] { calls.push_back("start " + id); });
  }
};

// A process that started "mine" itself, and can prepare no run.
class StartedMine final : public RecoveryRuns {
 public:
  bool started_in_this_run(const BackgroundTask& t) const override { return t.id == "mine"; }
  Result<std::function<void()>> prepare_run(const BackgroundTask&, const std::string&) const override {
    return fail("No run is prepared here.");
  }
};

std::string app_log(const test::TempAppDirs& dirs) {
  auto text = read_file(dirs.local() / "quonvelli.log");
  return text ? *text : std::string();
}

const test::FakeTime kClock{static_cast<std::uint64_t>(kNow)};

TEST(TaskRecovery, ClosesEveryUnfinishedTaskAndResumesOnlyYoungOnesTheUserStarted) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  insert({
      task("sched", "scheduled", 1000),
      task("day", "running", 86'400'000),
      task("older", "queued", 86'400'001),
      task("future", "cancelling", -5000),
      task("routine", "running", 900, "r1"),
      task("done", "completed", 1000),
  });
  Recorder r;
  recover_background_tasks(tasks, r.services(), kClock);

  const std::string resumed = "The app closed before this task finished. I'm picking it back up.";
  const std::string ask = "The app closed before this task finished. Ask me to continue.";
  std::vector<std::string> expected = {
      "changed older interrupted",
      "note older: " + ask,
      "checkin older interrupted",
      "routine - interrupted Quonvelli closed before this task finished.",
      "changed day interrupted",
      "prepare day interrupted",
      "start day",
      "changed day queued",
      "note day: " + resumed,
      "routine - interrupted Quonvelli closed before this task finished.",
      "changed sched interrupted",
      "routine - interrupted Quonvelli closed before this task finished.",
      "changed routine interrupted",
      "note routine: " + ask,
      "checkin routine interrupted",
      "routine r1 interrupted Quonvelli closed before this task finished.",
      "changed future interrupted",
      "prepare future interrupted",
      "start future",
      "changed future queued",
      "note future: " + resumed,
      "routine - interrupted Quonvelli closed before this task finished.",
  };
  EXPECT_EQ(r.calls, expected);

  for (const char* id : {"sched", "older", "routine"}) {
    auto t = background::load_background_task(tasks, id);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->status, "interrupted") << id;
    EXPECT_EQ(t->detail, "Quonvelli closed before this task finished.") << id;
    EXPECT_EQ(t->ended_at, kNow) << id;
    EXPECT_EQ(t->updated_at, kNow) << id;
    EXPECT_EQ(t->result, "half") << id;
    EXPECT_EQ(resumed_mark(id), 0) << id;
  }
  auto day = background::load_background_task(tasks, "day");
  ASSERT_TRUE(day);
  EXPECT_EQ(day->status, "queued");
  EXPECT_EQ(day->child_key, r.keys[0]);
  EXPECT_FALSE(day->detail || day->result || day->started_at || day->ended_at);
  EXPECT_EQ(resumed_mark("day"), 1);
  EXPECT_EQ(background::load_background_task(tasks, "done")->status, "completed");

  // Both resumed children of the same parent get their own keys, in list order.
  ASSERT_EQ(r.keys.size(), 2u);
  EXPECT_TRUE(r.keys[0].starts_with("ana:conversation#subagent:"));
  EXPECT_LT(std::stoull(r.keys[0].substr(r.keys[0].rfind(':') + 1)),
            std::stoull(r.keys[1].substr(r.keys[1].rfind(':') + 1)));

  std::string log = app_log(dirs);
  for (const char* id : {"sched", "day", "older", "future", "routine"})
    EXPECT_NE(log.find(std::string("ui  background task interrupted by restart: ") + id + "\n"), std::string::npos) << id;
  EXPECT_NE(log.find("ui  watchdog resumed background task day\n"), std::string::npos);
  EXPECT_EQ(log.find("done"), std::string::npos);
}

TEST(TaskRecovery, ATaskThatCannotBeQueuedHearsAskMeToContinueAndIsNeverTriedAgain) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  insert({task("t1", "running", 1000)});
  Recorder r;
  r.fail_preparation = true;
  recover_background_tasks(tasks, r.services(), kClock);
  EXPECT_EQ(r.calls, (std::vector<std::string>{
                         "changed t1 interrupted",
                         "prepare t1 interrupted",
                         "note t1: The app closed before this task finished. Ask me to continue.",
                         "checkin t1 interrupted",
                         "routine - interrupted Quonvelli closed before this task finished.",
                     }));
  EXPECT_NE(app_log(dirs).find("ui  watchdog could not resume t1: The companion no longer exists.\n"),
            std::string::npos);
  EXPECT_EQ(background::load_background_task(tasks, "t1")->status, "interrupted");
  EXPECT_EQ(resumed_mark("t1"), 1);

  // Even when it is somehow unfinished again at the next start, the mark keeps it closed.
  {
    auto db = background::open_tasks_db();
    ASSERT_TRUE(db->run("UPDATE background_tasks SET status='running' WHERE id='t1'"));
  }
  Recorder next;
  recover_background_tasks(tasks, next.services(), kClock);
  EXPECT_EQ(std::count_if(next.calls.begin(), next.calls.end(), [](auto& c) { return c.starts_with("prepare"); }), 0);
  EXPECT_NE(std::find(next.calls.begin(), next.calls.end(), "checkin t1 interrupted"), next.calls.end());
}

TEST(TaskRecovery, WithoutARunToPrepareNoTaskClaimsToBePickedUp) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  insert({task("t1", "queued", 1000)});
  Recorder r;
  recover_background_tasks(tasks, r.services(false), kClock);
  for (const auto& c : r.calls) EXPECT_EQ(c.find("picking it back up"), std::string::npos) << c;
  EXPECT_NE(std::find(r.calls.begin(), r.calls.end(), "checkin t1 interrupted"), r.calls.end());
  EXPECT_NE(app_log(dirs).find("ui  watchdog could not resume t1: Background runs cannot be prepared in this build.\n"),
            std::string::npos);
}

TEST(TaskRecovery, ATaskThisRunAlreadyStartedIsLeftAlone) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  insert({task("mine", "running", 1000), task("cut", "running", 1000)});
  test::RecordingSink sink;
  auto services = recovery_services(sink);
  const StartedMine started;
  services.runs = &started;
  recover_background_tasks(tasks, services, kClock);
  auto mine = background::load_background_task(tasks, "mine");
  auto cut = background::load_background_task(tasks, "cut");
  ASSERT_TRUE(mine && cut);
  EXPECT_EQ(mine->status, "running");
  EXPECT_EQ(cut->status, "interrupted");
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].second["task"]["id"], "cut");
}

TEST(TaskRecovery, TheBuildsOwnServicesSendTheChangeEventToEveryWindow) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  insert({task("t1", "running", 1000)});
  test::RecordingSink sink;
  recover_background_tasks(tasks, recovery_services(sink), kClock);
  ASSERT_EQ(sink.events.size(), 1u);
  EXPECT_EQ(sink.events[0].first, "background-task-changed");
  EXPECT_EQ(sink.events[0].second["companionId"], "ana");
  EXPECT_EQ(sink.events[0].second["conversationId"], "c1");
  const Json& payload = sink.events[0].second["task"];
  EXPECT_EQ(payload["id"], "t1");
  EXPECT_EQ(payload["status"], "interrupted");
  EXPECT_EQ(payload["detail"], "Quonvelli closed before this task finished.");
  EXPECT_EQ(payload["endedAt"], kNow);
  EXPECT_FALSE(payload.contains("prompt"));
  EXPECT_FALSE(payload.contains("result"));
  EXPECT_NE(app_log(dirs).find("ui  watchdog could not resume t1: Background runs cannot be prepared in this build.\n"),
            std::string::npos);
}

TEST(TaskRecovery, OnlyAFinishedOrInterruptedTaskIsQueuedAgain) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  insert({task("run", "running", 1000), task("fail", "failed", 1000)});
  Recorder r;
  auto refused = queue_task_again(tasks, "run", r.services(), kClock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Only a finished or interrupted task can be retried.");
  auto gone = queue_task_again(tasks, "nope", r.services(), kClock);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That background task no longer exists.");
  EXPECT_TRUE(queue_task_again(tasks, "fail", r.services(), kClock));
  EXPECT_EQ(background::load_background_task(tasks, "fail")->status, "queued");
}

TEST(TaskRecovery, AnUnreadableStoreTouchesNothing) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  std::filesystem::create_directories(dirs.data() / "tasks.db");  // a folder where the file belongs
  Recorder r;
  recover_background_tasks(tasks, r.services(), kClock);
  EXPECT_TRUE(r.calls.empty());
}

TEST(TaskStore, ANewFileHasTheWholeSchemaAndOldFilesGainTheLaterColumns) {
  test::TempAppDirs dirs;
  background::TasksStore tasks;
  {
    std::filesystem::create_directories(dirs.data());
    auto db = Db::open(dirs.data() / "tasks.db");
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec(
        "CREATE TABLE background_tasks (id TEXT PRIMARY KEY, companion_id TEXT NOT NULL, parent_key TEXT NOT NULL, "
        "conversation_id TEXT NOT NULL, child_key TEXT NOT NULL, title TEXT NOT NULL, prompt TEXT NOT NULL, "
        "acknowledgment TEXT NOT NULL, agent TEXT NOT NULL DEFAULT 'general', status TEXT NOT NULL, ack_run_id TEXT, "
        "detail TEXT, result TEXT, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, started_at INTEGER, "
        "ended_at INTEGER); PRAGMA user_version = 1;"));
  }
  auto db = background::open_tasks_db();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(db->user_version().value_or(0), 4);
  EXPECT_TRUE(db->has_column("background_tasks", "routine_id").value_or(false));
  EXPECT_TRUE(db->has_column("background_tasks", "resumed").value_or(false));
  EXPECT_TRUE(db->has_column("background_tasks", "origin").value_or(false));
  auto t = task("x", "queued", 0, "r");
  ASSERT_TRUE(background::insert_background_task(*db, t));
  EXPECT_EQ(background::load_background_task(tasks, "x").value_or(BackgroundTask{}), t);
  EXPECT_EQ(background::write_background_task_json(t).dump(),
            R"({"id":"x","companionId":"ana","parentKey":"ana:conversation","conversationId":"c1",)"
            R"("childKey":"ana:conversation#subagent:1","title":"Look it up","acknowledgment":"On it.",)"
            R"("agent":"general","status":"queued","ackRunId":null,"detail":"Working…","createdAt":1800000000000,)"
            R"("updatedAt":1800000000000,"startedAt":1800000000000,"endedAt":null,"routineId":"r"})");
}

}  // namespace
}  // namespace qv::shell::workers
