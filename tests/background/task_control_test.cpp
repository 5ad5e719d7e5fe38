// Task control against a real tasks.db and start queue: the tool's checks, the status
// changes of pause, cancel, resume and redirect, and controls that race each other.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "app/background/scheduling.h"
#include "app/background/task_control.h"
#include "app/settings/settings.h"
#include "tests/background/task_events.h"
#include "tests/support/recorded_log.h"
#include "tests/support/fake_time.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

// The chat path's side of steering, as these tests read it: the waiting texts, a restart's
// run, and the pause of everything.
class ControlSteering final : public TaskSteering {
 public:
  // Keeps addresses, not copies: the tests read the same vector this object fills, and its const
  // methods can still write through the pointers. Both targets must outlive it.
  ControlSteering(std::mutex& mu, std::vector<std::pair<std::string, std::string>>& waiting)
      : mu_(&mu), waiting_(&waiting) {}
  void put_waiting_text(std::string key, std::string text, std::uint64_t) const override {
    std::lock_guard lock(*mu_);
    waiting_->emplace_back(std::move(key), std::move(text));
  }
  // An empty request is enough for a task to count as prepared. Its `run` is unset, so these tests
  // must not let a start pass launch it.
  Result<RunRequest> prepare_run(const BackgroundTask&) const override { return RunRequest{}; }
  void pause_goal(ipc::EventSink*, const BackgroundTask&) const override {}
  void stop_processes(const BackgroundTask&) const override {}
  bool paused_all() const override { return paused; }
  std::atomic<bool> paused{false};

 private:
  std::mutex* mu_;
  std::vector<std::pair<std::string, std::string>>* waiting_;
};

// The program's hooks of a pass, where only a task that ended unrun is heard.
class UnrunHooks final : public StartHooks {
 public:
  // `ended_` is called without a check, so the function given here must not be empty.
  explicit UnrunHooks(std::function<void(const BackgroundTask&)> ended) : ended_(std::move(ended)) {}
  void task_changed(const BackgroundTask&) const override {}
  void progress(const OrderedJson&) const override {}
  void raise_failed_checkin(const BackgroundTask&) const override {}
  void ended_unrun(const BackgroundTask& task) const override { ended_(task); }
  // Read from the settings on each call, so a pass that asks the hooks sees the limit of 1 the
  // fixture wrote.
  std::uint32_t tasks_max() const override { return settings::load_settings().background_tasks_max; }

 private:
  std::function<void(const BackgroundTask&)> ended_;
};

// Each test writes rows with `add`, acts through the control functions or the tool, then reads
// back three things: the stored row, the announced changes and the queue's own running flags. A
// row's status and a registered run are separate here, so a test that needs a live run sets up
// both.
class TaskControl : public ::testing::Test {
 protected:
  TaskControl() {
    // One place, held by a run that never ends here: no start pass starts a task.
    settings::Settings limit;
    limit.background_tasks_max = 1;
    EXPECT_TRUE(settings::write_settings(limit));
    // With a limit of 1 and this one entry in the running table, the queue is full. Queued and
    // resumed rows therefore keep their status long enough to be checked.
    queue->mark_running("elsewhere", std::make_shared<std::atomic<bool>>(true));
    s.queue = queue.get();
    s.pauses = &pauses;
    // Changes are kept as "id status", such as "q paused", so one comparison checks which tasks
    // were announced, in what order and how often. The lock is needed because the racing test
    // announces from several threads.
    heard.changed = [this](const BackgroundTask& t) {
      std::lock_guard lock(mu);
      events.push_back(t.id + " " + t.status);
    };
    s.events = &heard;
    s.steering = &steering;
    s.log = &log;
    s.time = &time;
  }

  // Writes the row straight to the store: nothing is announced, no run request is stored and no
  // running flag is registered, even for status "running".
  void add(const std::string& id, const std::string& status, std::optional<std::string> routine = std::nullopt,
           std::string prompt = "Sort the photos") {
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    BackgroundTask t;
    t.id = id;
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:conversation#subagent:" + id;
    t.title = "task " + id;
    t.prompt = std::move(prompt);
    t.status = status;
    // An arbitrary time from 0 to 999 derived from the id. It says nothing about the order of the
    // `add` calls, so no test here may rely on which row is older.
    t.created_at = t.updated_at = static_cast<std::int64_t>(std::hash<std::string>{}(id) % 1000);
    t.routine_id = std::move(routine);
    ASSERT_TRUE(insert_background_task(*db, t));
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. A missing row is
  // recorded as a failure and an empty task is returned, so the caller's own checks go on.
  BackgroundTask row(const std::string& id) {
    auto t = load_background_task(queue->tasks(), id);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : BackgroundTask{};
  }
  // Speaks for conversation "c1", the one `add` gives its rows, and returns the tool's answer as
  // raw text. The expected strings therefore fix the order of the JSON keys too.
  std::string tool(const std::string& arguments) { return run_task_control(s, "c1", OrderedJson::parse(arguments)); }
  std::vector<std::string> changes() {
    std::lock_guard lock(mu);
    return events;
  }

  // Declared first, so the temporary folders exist before the other members are made and are
  // removed only after those are destroyed.
  test::TempAppDirs dirs;
  std::shared_ptr<StartQueue> queue = std::make_shared<StartQueue>();
  PauseRequests pauses;
  TaskControlServices s;
  std::mutex mu;
  std::vector<std::string> events;
  std::vector<std::pair<std::string, std::string>> waiting;
  test::TaskEvents heard;
  test::RecordedLog log;
  test::FakeTime time{5000};
  // Must stay below `mu` and `waiting`, since members are made in declaration order and this one
  // takes both.
  ControlSteering steering{mu, waiting};
};

TEST_F(TaskControl, TheToolChecksItsArgumentsAndTheConversation) {
  add("t1", "queued");
  add("r1", "queued", "routine-1");
  struct Case {
    std::string arguments;
    std::string answer;
  };
  // The cases share one store, and the closing list expects t1 still queued, so no earlier case
  // may change it. The action must match exactly (" cancel" is refused), while the id is trimmed:
  // " t1 " gets as far as the status check. An id is not matched by its beginning ("t"), and the
  // routine's task r1 is neither controllable nor listed.
  const std::vector<Case> cases = {
      {R"({"action":"Cancel","task_id":"t1"})", R"({"error":"Use list, redirect, pause, resume or cancel."})"},
      {R"({"action":" cancel","task_id":"t1"})", R"({"error":"Use list, redirect, pause, resume or cancel."})"},
      {R"({"action":"stop","task_id":"t1"})", R"({"error":"Use list, redirect, pause, resume or cancel."})"},
      {R"({"action":"pause","task_id":"  "})", R"({"error":"Name the task with task_id."})"},
      {R"({"action":"redirect","task_id":"t1","message":" "})", R"({"error":"Say what the task should do now in message."})"},
      {R"({"action":"cancel","task_id":"r1"})", R"({"error":"That task is not active in this conversation."})"},
      {R"({"action":"cancel","task_id":"t"})", R"({"error":"That task is not active in this conversation."})"},
      {R"({"action":"resume","task_id":" t1 "})", R"({"error":"Only a paused task can be resumed."})"},
      {R"({"action":"list"})", R"({"tasks":[{"id":"t1","title":"task t1","status":"queued","agent":"general"}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(tool(c.arguments), c.answer) << c.arguments;
  EXPECT_EQ(row("r1").status, "queued");
  EXPECT_TRUE(changes().empty());
}

TEST_F(TaskControl, PauseAndCancelMoveATaskAsTheRunnerExpects) {
  add("q", "queued");
  add("run", "running");
  add("done", "cancelled");
  // True means the run may go on; a stop turns it to false. The test keeps its own share of the
  // flag to see what the run would see.
  auto flag = std::make_shared<std::atomic<bool>>(true);
  queue->mark_running("run", flag);

  EXPECT_EQ(tool(R"({"action":"pause","task_id":"q"})"),
            R"({"task":{"id":"q","title":"task q","status":"paused","agent":"general"}})");
  EXPECT_EQ(row("q").detail, "Paused.");
  // Pausing a paused task succeeds with the same answer and announces nothing, which is why "q
  // paused" appears once in the list below.
  EXPECT_EQ(tool(R"({"action":"pause","task_id":"q"})"),
            R"({"task":{"id":"q","title":"task q","status":"paused","agent":"general"}})");

  // A running task cannot be paused on the spot. Its row goes to "cancelling", its flag drops, and
  // the entry in `pauses` is what tells this stop apart from a cancel.
  EXPECT_TRUE(pause_background_task(s, "run"));
  EXPECT_EQ(row("run").status, "cancelling");
  EXPECT_EQ(row("run").detail, "Pausing…");
  EXPECT_FALSE(flag->load());
  EXPECT_TRUE(pauses.contains("run"));
  // Cancelled before the runner stopped it: the run ends cancelled, not paused.
  EXPECT_TRUE(cancel_background_task(s, "run"));
  EXPECT_FALSE(pauses.contains("run"));
  EXPECT_EQ(row("run").detail, "Cancelling…");

  // Cancelling an ended task succeeds and hands back the row as it is, whereas pausing one is an
  // error. Neither is announced.
  auto unchanged = cancel_background_task(s, "done");
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->status, "cancelled");
  auto refused = pause_background_task(s, "done");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Only a queued or running task can be paused.");
  EXPECT_EQ(changes(), (std::vector<std::string>{"q paused", "run cancelling", "run cancelling"}));

  EXPECT_TRUE(cancel_background_task(s, "q"));
  EXPECT_EQ(row("q").status, "cancelled");
  EXPECT_EQ(row("q").detail, "Cancelled by the user.");
}

// A run is stopped when told even when its stored record is gone; one that is not running
// here is left as it is.
TEST_F(TaskControl, ARunStopsWithoutItsRecord) {
  add("gone", "running");
  add("run", "running");
  add("q", "queued");
  auto gone = std::make_shared<std::atomic<bool>>(true);
  auto run = std::make_shared<std::atomic<bool>>(true);
  queue->mark_running("gone", gone);
  queue->mark_running("run", run);
  {
    // Removes only the row. The queue still holds the run's flag, which is the state
    // `stop_task_run` has to cope with.
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->run("DELETE FROM background_tasks WHERE id=?1", "gone"));
  }
  // The cancel fails for want of a row, and it leaves the flag alone, so the run would go on.
  EXPECT_FALSE(cancel_background_task(s, "gone"));
  EXPECT_TRUE(gone->load());

  EXPECT_TRUE(stop_task_run(s, "gone"));
  EXPECT_FALSE(gone->load());
  EXPECT_TRUE(stop_task_run(s, "run"));
  EXPECT_FALSE(run->load());
  EXPECT_EQ(row("run").status, "cancelling");
  // q has a row but no entry in the running table, so there is nothing to stop: the answer is
  // false and the row stays queued.
  EXPECT_FALSE(stop_task_run(s, "q"));
  EXPECT_EQ(row("q").status, "queued");
}

// A task cancelled before it ran ends at once, so its progress line is drawn ended here; a
// running one only stops, and its runner draws the end.
TEST_F(TaskControl, ACancelBeforeTheRunIsDrawnEndedAndARunningOneIsLeftToItsRunner) {
  std::vector<OrderedJson> drawn;
  // Takes the fixture's `mu`, the same lock the change handler uses.
  heard.progress = [&](const OrderedJson& entry) {
    std::lock_guard lock(mu);
    drawn.push_back(entry);
  };
  add("q", "queued");
  add("run", "running");
  queue->mark_running("run", std::make_shared<std::atomic<bool>>(true));
  ASSERT_TRUE(cancel_background_task(s, "q"));
  ASSERT_TRUE(cancel_background_task(s, "run"));
  // Held until the test ends, so no control call may follow: a handler would wait for this lock on
  // the same thread.
  std::lock_guard lock(mu);
  ASSERT_EQ(drawn.size(), 1u);
  EXPECT_EQ(drawn[0]["backgroundTaskId"], "q");
  EXPECT_EQ(drawn[0]["toolCallId"], "background:q");
  EXPECT_EQ(drawn[0]["phase"], "cancelled");
  EXPECT_EQ(drawn[0]["text"], "Cancelled by the user.");
  // The time comes from the fixture's fake clock, which stands at 5000.
  EXPECT_EQ(drawn[0]["endedAtMs"], 5000);
}

TEST_F(TaskControl, RedirectExtendsAQueuedTaskAndNeverCutsTheUpdate) {
  add("q", "queued");
  add("run", "running");
  // Ten characters short of the limit. The update's heading with its blank line takes 24 and the
  // text below another 24, giving 16038, so the redirect must be refused whole.
  add("full", "queued", std::nullopt, std::string(15990, 'p'));
  add("old", "completed");
  ASSERT_TRUE(redirect_background_task(s, "q", "Only the 2024 ones"));
  ASSERT_TRUE(redirect_background_task(s, "q", "And skip blurry ones"));
  EXPECT_EQ(row("q").prompt,
            "Sort the photos\n\nUpdate from the user: Only the 2024 ones\n\nUpdate from the user: And skip blurry ones");

  auto cut = redirect_background_task(s, "full", "Also rename them by date");
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message,
            "The task's instructions would pass 16000 characters with this update, so nothing was changed. Cancel it "
            "and start a new one instead.");
  EXPECT_EQ(row("full").prompt.size(), 15990u);

  // A running task has already been given its prompt, so the row stays unchanged and the text
  // waits under "task:" plus the id. This is also the only redirect here that writes a log line.
  auto running = redirect_background_task(s, "run", "Stop after March");
  ASSERT_TRUE(running);
  EXPECT_EQ(row("run").prompt, "Sort the photos");
  EXPECT_EQ(waiting, (std::vector<std::pair<std::string, std::string>>{{"task:run", "Stop after March"}}));
  EXPECT_EQ(log.lines(), std::vector<std::string>{"ui  background task run was redirected"});

  auto finished = redirect_background_task(s, "old", "more");
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message, "That task has already finished. Start a new one instead.");
  EXPECT_TRUE(changes().empty());
}

TEST_F(TaskControl, ResumeRestartsAPausedTaskWhoseRunIsGone) {
  add("p", "paused");
  add("kept", "paused");
  queue->store_run_request("kept", RunRequest{});
  // Without steering no new run can be prepared for p, whose request is not stored. The refusal
  // must come before the row changes, so p stays paused.
  s.steering = nullptr;
  auto unprepared = resume_background_task(s, "p");
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().message, "Background tasks cannot run in this version of Quonvelli.");
  EXPECT_EQ(row("p").status, "paused");

  s.steering = &steering;
  auto resumed = resume_background_task(s, "p");
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->status, "queued");
  EXPECT_FALSE(resumed->detail);
  // The earlier run is gone, so the new one gets the old prompt wrapped in an instruction to carry
  // on.
  EXPECT_EQ(resumed->prompt,
            "Continue this task from where it stopped and do not repeat work already finished.\n\nThe task: Sort the "
            "photos");
  auto kept = resume_background_task(s, "kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->prompt, "Sort the photos");
  // The stored request is still there to take: resuming only queued the task, and the full queue
  // kept a pass from using it. With its run kept, the prompt needed no wrapping.
  EXPECT_TRUE(queue->take_run_request("kept"));

  steering.paused = true;
  add("p2", "paused");
  auto paused = redirect_background_task(s, "p2", "Go on");
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().message, "Quonvelli is paused. Resume it to let companions work again.");
}

TEST_F(TaskControl, RacingRedirectsLoseNoUpdateAndRacingStopsLeaveNoPauseBehind) {
  add("q", "queued");
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([this, t] {
      // Each redirect lengthens the stored prompt, so two callers starting from the same old text
      // would lose a note. The 40 notes add 32 characters each, 1295 in all with the first prompt,
      // far below the limit, so none may be refused.
      for (int i = 0; i < 5; ++i) EXPECT_TRUE(redirect_background_task(s, "q", fmt::format("note {}-{}", t, i)));
    });
  for (auto& c : callers) c.join();
  const std::string prompt = row("q").prompt;
  // Looks for each note by itself, because the order in which the threads get their turn is not
  // fixed.
  for (int t = 0; t < 8; ++t)
    for (int i = 0; i < 5; ++i) EXPECT_NE(prompt.find(fmt::format("note {}-{}", t, i)), std::string::npos) << t << "-" << i;

  for (int round = 0; round < 20; ++round) {
    const std::string id = "run" + std::to_string(round);
    add(id, "running");
    queue->mark_running(id, std::make_shared<std::atomic<bool>>(true));
    // Either call may come first, so the results are ignored and only the end state counts. If the
    // cancel wins, the later pause must neither leave a request nor replace the detail; if the
    // pause wins, the cancel must clear its request.
    std::thread pause([&] { (void)pause_background_task(s, id); });
    std::thread cancel([&] { (void)cancel_background_task(s, id); });
    pause.join();
    cancel.join();
    EXPECT_FALSE(pauses.contains(id)) << id;
    EXPECT_EQ(row(id).detail, "Cancelling…") << id;
    queue->unmark_running(id);
  }
}

TEST_F(TaskControl, ATaskThatEndsWithoutRunningLetsGoOfItsHandOff) {
  // The program's hook lets go of what the hand-off kept; a task whose run still goes on
  // keeps it, since its report reads it.
  HandoffRuns handoffs;
  std::vector<std::string> ended;
  const UnrunHooks hooks([&](const BackgroundTask& t) {
    ended.push_back(t.id);
    handoffs.remove(t.id);
  });
  // The queue gets only the address, so `hooks`, and the `ended` and `handoffs` it refers to, must
  // live through the calls below.
  queue->ports.hooks = &hooks;
  // `add` leaves the acknowledging run unset, yet abandoning picks tasks by that run's id, so it
  // is written into the row directly.
  auto with_ack_run = [](const std::string& id) {
    auto db = open_tasks_db();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->run("UPDATE background_tasks SET ack_run_id='run-9' WHERE id=?1", id));
  };
  struct Case {
    std::string name;
    std::string id;
    std::string status;
    std::function<void(const std::string& id)> act;
    bool let_go;
  };
  const std::vector<Case> cases = {
      {"cancelled while queued", "q1", "queued", [&](const std::string& id) { (void)cancel_background_task(s, id); },
       true},
      {"cancelled before its acknowledgment", "s1", "scheduled",
       [&](const std::string& id) { (void)cancel_background_task(s, id); }, true},
      {"cancelled while paused", "p1", "paused", [&](const std::string& id) { (void)cancel_background_task(s, id); },
       true},
      {"abandoned by its turn", "a1", "scheduled",
       [&](const std::string& id) {
         with_ack_run(id);
         abandon_unacknowledged_tasks(*queue, "run-9", *s.time);
       },
       true},
      {"met by a pass with no prepared run", "n1", "queued",
       [&](const std::string&) {
         // Frees the only place so the pass can reach n1, which has no stored request and so ends
         // unrun. The place is taken again afterwards to keep the queue full for the next case.
         queue->unmark_running("elsewhere");
         start_queued_background_tasks(*queue, {}, *s.time);
         queue->mark_running("elsewhere", std::make_shared<std::atomic<bool>>(true));
       },
       true},
      {"cancelled while it runs", "r1", "running",
       [&](const std::string& id) {
         // With a live run registered, the cancel only asks it to stop. The hook must stay silent
         // and the hand-off must remain.
         queue->mark_running(id, std::make_shared<std::atomic<bool>>(true));
         (void)cancel_background_task(s, id);
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    add(c.id, c.status);
    handoffs.put(c.id, HandoffRun{"quon:conversation", true, std::nullopt});
    ended.clear();
    c.act(c.id);
    // Compares the whole list, so a hook called twice for one task fails as surely as one not
    // called.
    EXPECT_EQ(ended, c.let_go ? std::vector<std::string>{c.id} : std::vector<std::string>{});
    EXPECT_EQ(handoffs.find(c.id).has_value(), !c.let_go);
    if (c.let_go) {
      EXPECT_NE(row(c.id).status, c.status);
    }
  }
}

}  // namespace
}  // namespace qv::background
