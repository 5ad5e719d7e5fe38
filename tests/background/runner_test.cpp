// The runner of one background task against a real tasks.db and start queue: how each way a
// turn can end is settled, stored and announced, what a paused run leaves alone, that the
// announcement never claims an outcome the row does not hold, and that the freed place is
// filled; then the progress entries the windows draw.
#include <gtest/gtest.h>

#include <mutex>

#include "app/background/check_back_look.h"
#include "app/background/runner.h"
#include "app/core/utf8.h"
#include "app/tools/dispatch.h"
#include "app/settings/settings.h"
#include "tests/background/task_events.h"
#include "tests/support/program_child.h"
#include "tests/support/recorded_log.h"
#include "tests/support/fake_time.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

// The fake clock's fixed time. It differs from the 1000 and 2000 stamped on the rows below, so a
// stored end of 9000 can only come from the run's own ending and not from a copied field.
constexpr std::uint64_t kNow = 9000;

// A row as it stands in the middle of a run. The row inserted and the task handed to the runner
// come from separate calls with the same id, so they match field by field. The result, the end
// time, the acknowledging run and the routine stay unset; a test that needs one sets it.
BackgroundTask running_task(const std::string& id) {
  BackgroundTask t;
  t.id = id;
  t.companion_id = "quon";
  t.parent_key = "quon:conversation";
  t.conversation_id = "c1";
  t.child_key = "quon:task:" + id;
  t.title = "Sort the photos";
  t.prompt = "Sort the photos by year";
  t.status = "running";
  // A marker for the detail column: a completed run must leave it standing, while the other ends
  // put their own line in its place.
  t.detail = "earlier line";
  t.created_at = 1000;
  t.updated_at = 2000;
  t.started_at = 2000;
  return t;
}

// Joins the runner's services to recorders that write one line per effect into a shared trail, so
// a test can compare the order of effects as well as their presence. The services hold plain
// pointers to the fixture's members, so no run may go on after the fixture is gone.
class Runner : public ::testing::Test {
 protected:
  Runner() {
    settings::Settings limit;
    // With a single place, a second task has to wait until the first run ends, which the test of
    // the next queued task relies on. The temporary directories are built before this body runs,
    // so the setting is written there.
    limit.background_tasks_max = 1;
    EXPECT_TRUE(settings::write_settings(limit));
    s.queue = queue.get();
    s.registries = &registries;
    registries.computer_claims = &claims;
    s.time = &time;
    events.changed = [this](const BackgroundTask& t) { record("changed " + t.status); };
    events.progress = [this](const OrderedJson& e) { record("progress " + e["phase"].get<std::string>()); };
    s.events = &events;
    conversation.record = [this](std::string line) { record(std::move(line)); };
    conversation.delivered_to = [this](const BackgroundTask& t, const std::string& text, const std::vector<OrderedJson>&) {
      record("deliver " + t.status);
      std::lock_guard lock(mu);
      delivered = text;
    };
    s.conversation = &conversation;
    s.log = &log;
  }
  // Waits in two steps: first until no task counts as running, then until no one else holds the
  // queue. The second is needed because work that follows a run may still own the queue after the
  // count is zero, and it would reach members that are destroyed right after this body.
  ~Runner() override {
    EXPECT_TRUE(test::eventually([this] { return queue->running_task_count() == 0; }));
    // Has to be taken before the reset; afterwards the fixture would have no way to see whether
    // another owner is left.
    std::weak_ptr<StartQueue> held = queue;
    queue.reset();
    EXPECT_TRUE(test::eventually([&] { return held.expired(); }));
  }

  void record(std::string line) {
    std::lock_guard lock(mu);
    trail.push_back(std::move(line));
  }

  // Inserts the task as the start pass leaves it and returns its run flag.
  std::shared_ptr<std::atomic<bool>> start(const BackgroundTask& t) {
    // Goes through a connection of its own instead of the queue's store, so what the runner later
    // reads and writes has really passed through the database file.
    auto db = open_tasks_db();
    EXPECT_TRUE(db) << db.error().message;
    if (db) {
      EXPECT_TRUE(insert_background_task(*db, t));
    }
    // True means keep running. The queue and the run share this one flag, which is how a stop
    // asked of the queue during the turn becomes visible to the runner when it judges the end.
    auto flag = std::make_shared<std::atomic<bool>>(true);
    queue->mark_running(t.id, flag);
    return flag;
  }

  // A failed load is reported once here and gives an empty task, so the caller's comparisons fail
  // in the ordinary way instead of reading through an error.
  BackgroundTask row(const std::string& id) {
    auto t = load_background_task(queue->tasks(), id);
    EXPECT_TRUE(t) << t.error().message;
    return t ? *t : BackgroundTask{};
  }

  test::TempAppDirs dirs;
  std::shared_ptr<StartQueue> queue = std::make_shared<StartQueue>();
  BackgroundRegistries registries;
  tools::ComputerClaims claims;
  test::TaskEvents events;
  test::RunEnds conversation;
  test::RecordedLog log;
  test::FakeTime time{kNow};
  RunnerServices s;
  // Guards the trail and the delivered text, which the callbacks may write from a queue's run
  // while the test reads them. It is not recursive, so a test must let go of it before it calls
  // the runner.
  std::mutex mu;
  std::vector<std::string> trail;
  // Empty means that nothing was delivered, which is different from a delivery of an empty text.
  std::optional<std::string> delivered;
};

// The outcome depends on three things together: what the turn returned, whether a stop was asked,
// and whether the run was marked as stalled. The same words can therefore end differently: "Half
// done." is a good reply on its own, but with the stalled mark it gives way to the watchdog's text
// and the task fails.
TEST_F(Runner, EachEndOfTheTurnIsSettledStoredAndAnnounced) {
  struct Case {
    const char* name;
    Result<std::string> reply;
    bool stop_asked;
    bool stalled;
    std::string status;
    std::optional<std::string> detail;
    std::string result;
  };
  const std::string watchdog(kWatchdogStopText);
  const Case cases[] = {
      {"a reply completes and keeps the detail", std::string("Sorted 40 photos."), false, false, "completed",
       "earlier line", "Sorted 40 photos."},
      {"the stop line without a stop is a cancel", std::string("Stopped by the user."), false, false, "cancelled",
       "Cancelled by the user.", "Stopped by the user."},
      {"an error without a stop fails", Result<std::string>(fail("The provider is down.")), false, false, "failed",
       "The provider is down.", "The provider is down."},
      {"an error after a stop is a cancel", Result<std::string>(fail("Interrupted.")), true, false, "cancelled",
       "Cancelled by the user.", "Interrupted."},
      {"a watchdog stop fails whatever the turn said", std::string("Half done."), true, true, "failed", watchdog,
       watchdog},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new id per case, t0 to t4, because the cases share one database and one set of registries.
    const std::string id = "t" + std::to_string(n++);
    auto flag = start(running_task(id));
    if (c.stalled) registries.stalled.add(id);
    // Puts something under the task's id first, so the later check that nothing is found there
    // proves a removal and not merely an absence.
    registries.seen.observe(id, 3, 100);
    {
      // The inner block releases the lock before the run starts. The runner's callbacks take the
      // same mutex, so holding it across the call would block the test for good.
      std::lock_guard lock(mu);
      trail.clear();
      delivered.reset();
    }
    // The lambda plays the turn. A stop is asked from inside it, while the task still counts as
    // running, and the reply is returned afterwards, as when a person stops work that is under
    // way.
    run_background_task(s, running_task(id), *flag, [&]() -> Result<std::string> {
      if (c.stop_asked) queue->stop_running(id);
      return c.reply;
    });
    const auto stored = row(id);
    EXPECT_EQ(stored.status, c.status);
    EXPECT_EQ(stored.detail, c.detail);
    EXPECT_EQ(stored.result, c.result);
    // Only the end is stamped by the run: 9000 from the fake clock, while the start keeps the 2000
    // it was inserted with.
    EXPECT_EQ(stored.ended_at, static_cast<std::int64_t>(kNow));
    EXPECT_EQ(stored.started_at, 2000);
    // The text delivered is the same as the one stored, for failures and cancels too, so the
    // conversation and the task's row cannot tell different stories.
    EXPECT_EQ(delivered, c.result);
    EXPECT_FALSE(registries.stalled.contains(id));
    EXPECT_FALSE(registries.seen.find(id));
    EXPECT_EQ(queue->running_task_count(), 0u);
    std::lock_guard lock(mu);
    // The order is part of the contract: the drop comes first, then the delivery, then the
    // progress entry and the change, and the notification last. For the first case this reads
    // "drop task:t0", "deliver completed", "progress completed", "changed completed", "notify
    // completed".
    EXPECT_EQ(trail, (std::vector<std::string>{"drop task:" + id, "deliver " + c.status, "progress " + c.status,
                                               "changed " + c.status, "notify " + c.status}));
  }
}

// The turn ends just like a cancelled one, with a stop asked and the stop line as its reply; the
// pause mark alone makes the difference. The stored status is "paused" while the progress entry
// says "cancelled", and here the change is announced before the progress, the reverse of the other
// ends.
TEST_F(Runner, APausedRunIsStoredPausedAndNothingIsDelivered) {
  // A pause wins over a watchdog stop of the same run, and both marks go.
  for (bool stalled : {false, true}) {
    SCOPED_TRACE(stalled);
    const std::string id = stalled ? "stalled" : "plain";
    auto flag = start(running_task(id));
    // The mark is set before the turn is stopped, since the runner has to find it when it settles
    // the end.
    registries.pauses.add(id);
    if (stalled) registries.stalled.add(id);
    {
      std::lock_guard lock(mu);
      trail.clear();
    }
    run_background_task(s, running_task(id), *flag, [&]() -> Result<std::string> {
      queue->stop_running(id);
      return std::string("Stopped by the user.");
    });
    const auto stored = row(id);
    EXPECT_EQ(stored.status, "paused");
    EXPECT_EQ(stored.detail, "Paused.");
    // No result and no end time: a paused task is not finished, so the row must not look like one
    // that is.
    EXPECT_EQ(stored.result, std::nullopt);
    EXPECT_EQ(stored.ended_at, std::nullopt);
    EXPECT_FALSE(registries.pauses.contains(id));
    EXPECT_FALSE(registries.stalled.contains(id));
    EXPECT_EQ(queue->running_task_count(), 0u);
    std::lock_guard lock(mu);
    EXPECT_EQ(trail, (std::vector<std::string>{"drop task:" + id, "changed paused", "progress cancelled", "notify paused"}));
  }
}

// A task holds its companion's computer from its first device call; every end gives it back,
// and only its own: another task's hold stays.
TEST_F(Runner, EveryEndGivesBackTheComputerTheTaskHeld) {
  // The name of the end serves three times: as the trace, as part of the task's id ("held-failed")
  // and as the status expected in the row.
  struct Case {
    const char* end;
    Result<std::string> reply;
    bool stop_asked;
    bool paused;
  };
  const Case cases[] = {
      {"completed", std::string("Booked."), false, false},
      {"failed", Result<std::string>(fail("The provider is down.")), false, false},
      {"cancelled", Result<std::string>(fail("Interrupted.")), true, false},
      {"paused", std::string("Stopped by the user."), true, true},
  };
  // An empty answer from a claim means that it was granted; otherwise the answer is the id of the
  // task that holds the computer. This hold for another companion is taken once, before the loop,
  // and must outlast all four ends.
  ASSERT_EQ(claims.claim("bo", std::string("other-task")), std::nullopt);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.end);
    const std::string id = std::string("held-") + c.end;
    auto flag = start(running_task(id));
    if (c.paused) registries.pauses.add(id);
    run_background_task(s, running_task(id), *flag, [&]() -> Result<std::string> {
      EXPECT_EQ(claims.claim("quon", id), std::nullopt);
      // A claim without a task id stands for the person's own turn. It is refused here and names
      // the holder, which shows that the hold is real before the run's end gives it back.
      EXPECT_EQ(claims.claim("quon", std::nullopt), id) << "held while the task runs";
      if (c.stop_asked) queue->stop_running(id);
      return c.reply;
    });
    EXPECT_EQ(row(id).status, c.end);
    // This grant must not leave a hold behind that shuts out tasks: the next case claims the same
    // computer for its own task and expects to get it.
    EXPECT_EQ(claims.claim("quon", std::nullopt), std::nullopt) << "the person's turn gets the computer back";
    EXPECT_EQ(claims.claim("bo", std::nullopt), "other-task");
  }
}

// The reply is 40,000 characters in 60,000 bytes. A cut at 32,768 characters keeps all 20,000
// two-byte letters and 12,768 of the plain ones, 52,768 bytes in all. A cut that counted bytes
// would stop after 16,384 letters, so the mixed text tells the two apart.
TEST_F(Runner, TheResultIsCutAtItsCharacterLimit) {
  auto flag = start(running_task("long"));
  std::string reply;
  for (int i = 0; i < 20'000; ++i) reply += "é";  // two bytes each
  reply += std::string(20'000, 'a');
  run_background_task(s, running_task("long"), *flag, [&]() -> Result<std::string> { return reply; });
  const auto stored = row("long");
  // Asserted, not merely expected, because the next lines read through the optional.
  ASSERT_TRUE(stored.result);
  EXPECT_EQ(utf8_length(*stored.result), 32'768u);
  EXPECT_EQ(*stored.result, cut_chars(reply, 32'768));
}

// The end has to be settled against the row as it is when the turn returns, not against the task
// handed in at the start. The object passed to the runner still says "running" here although its
// row is gone.
TEST_F(Runner, ARunWhoseRowWentWithItsCompanionWritesNothingBack) {
  auto flag = start(running_task("gone"));
  run_background_task(s, running_task("gone"), *flag, [&]() -> Result<std::string> {
    // The row disappears while the turn runs (its companion was deleted).
    auto removed = queue->tasks().use([](Db& db) { return db.run("DELETE FROM background_tasks WHERE id='gone'"); });
    EXPECT_TRUE(removed);
    return std::string("All done.");
  });
  std::lock_guard lock(mu);
  // The reply goes with the companion's chats, and no window hears "completed".
  EXPECT_FALSE(delivered) << *delivered;
  // Other lines may appear in the trail; the test bars only the two that would claim a completion
  // no row holds.
  for (const auto& line : trail) {
    EXPECT_NE(line, "changed completed");
    EXPECT_NE(line, "progress completed");
  }
}

// The progress of work a room or group turn handed over belongs to that room or group: its
// start and its end, whether the origin still waits under the child key or follows the task.
TEST_F(Runner, ProgressOfHandedOverWorkCarriesItsRoomOrGroup) {
  // These tasks are started by the queue's own pass instead of a direct call. The pass announces
  // the start and the runner the end, so both need the same registries to name the same room or
  // group.
  queue->ports.registries = &registries;
  std::vector<OrderedJson> entries;
  // Takes the place of the fixture's recorder, which keeps just the phase; here the whole entry is
  // needed to look at its surface.
  events.progress = [&](const OrderedJson& e) {
    std::lock_guard lock(mu);
    entries.push_back(e);
  };
  struct Case {
    const char* id;
    std::optional<RunOrigin::Kind> kind;
    bool by_child_key;
    // The kind and the place joined by a colon, such as "room:place-1". A channel's work gets
    // null, the same as a task that has no origin at all.
    OrderedJson surface;
  };
  const Case cases[] = {
      {"from-room", RunOrigin::Kind::room, false, "room:place-1"},
      {"from-group", RunOrigin::Kind::group, true, "group:place-1"},
      {"from-channel", RunOrigin::Kind::channel, false, nullptr},
      {"from-chat", std::nullopt, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    {
      std::lock_guard lock(mu);
      entries.clear();
    }
    BackgroundTask queued = running_task(c.id);
    queued.status = "queued";
    queued.started_at.reset();
    {
      auto db = open_tasks_db();
      ASSERT_TRUE(db);
      ASSERT_TRUE(insert_background_task(*db, queued));
    }
    if (c.kind) {
      RunOrigin origin;
      origin.kind = *c.kind;
      origin.place = "place-1";
      // The origin can wait in two places: under the child key, as a handing turn leaves it, or
      // already under the task's id. The group case uses the first and the others with an origin
      // use the second.
      if (c.by_child_key) registries.turn_origins.insert(queued.child_key, origin);
      else registries.origins.put(queued.id, origin);
    }
    std::atomic<bool> ran{false};
    RunRequest request;
    // The flag is copied out of the request before the request is moved into the queue, so the run
    // uses the very flag that the queue holds for it.
    request.run = [&, flag = request.run_flag](const BackgroundTask& t, const std::string&) {
      run_background_task(s, t, *flag, [] { return Result<std::string>(std::string("Done.")); });
      ran = true;
    };
    queue->store_run_request(queued.id, std::move(request));
    start_queued_background_tasks(*queue, {.events = &events});
    // The mark is set after the runner has returned, so once it is seen both the started and the
    // ended entry have been recorded and can be counted.
    ASSERT_TRUE(test::eventually([&] { return ran.load(); }));
    std::lock_guard lock(mu);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0]["phase"], "started");
    EXPECT_EQ(entries[1]["phase"], "completed");
    for (const auto& e : entries) EXPECT_EQ(e["surface"], c.surface) << e.dump();
    (void)registries.turn_origins.take(queued.child_key);
  }
}

// The first task is marked as running by hand and takes the only place. Its run is then made
// directly, so the only thing that can start the second task is the refill at the end of the
// runner.
TEST_F(Runner, TheEndOfARunStartsTheNextQueuedTask) {
  auto flag = start(running_task("first"));
  BackgroundTask next = running_task("next");
  next.status = "queued";
  next.started_at.reset();
  {
    auto db = open_tasks_db();
    ASSERT_TRUE(db);
    ASSERT_TRUE(insert_background_task(*db, next));
  }
  std::atomic<bool> next_ran{false};
  RunRequest request;
  request.run = [&](const BackgroundTask& t, const std::string& key) {
    EXPECT_EQ(t.status, "running");
    // This task carries no acknowledging run, so its key is made from its own id. A task that has
    // one gets that run's id as its key.
    EXPECT_EQ(key, "background-next");
    next_ran = true;
  };
  queue->store_run_request("next", std::move(request));
  // The one place is taken while the first runs, so the next waits for its end.
  start_queued_background_tasks(*queue, s.start);
  EXPECT_EQ(row("next").status, "queued");
  run_background_task(s, running_task("first"), *flag, [] { return Result<std::string>(std::string("ok")); });
  EXPECT_TRUE(test::eventually([&] { return next_ran.load(); }));
  EXPECT_EQ(row("next").status, "running");
}

// The steps the turn took reach whichever route delivers, each marked with its task; the
// hand-off record is dropped once the run has ended, whether it reported back or not.
TEST_F(Runner, TheRunsStepsReachItsRouteMarkedWithTheTask) {
  // The middle entry is not an object and must be left out, so three entries become two steps. The
  // last already names another task, and that mark must be replaced by the id of the task that
  // ran.
  const std::vector<OrderedJson> taken = {
      OrderedJson{{"id", "call_1"}, {"kind", "tool"}, {"toolName", "web_search"}, {"status", "ok"}},
      OrderedJson("not a step"),
      OrderedJson{{"id", "call_2"}, {"kind", "tool"}, {"toolName", "read_file"}, {"status", "failed"},
                  {"workerTaskId", "someone-else"}}};
  struct Seen {
    std::string route;
    std::vector<OrderedJson> steps;
  };
  std::vector<Seen> seen;
  conversation.steps = [&](const BackgroundTask& t) {
    EXPECT_EQ(t.child_key, "quon:task:" + t.id);
    return taken;
  };
  conversation.delivered_to = [&](const BackgroundTask&, const std::string&, const std::vector<OrderedJson>& steps) {
    seen.push_back({"conversation", steps});
  };
  const test::HeardReports reports([&](const RunOrigin&, const BackgroundTask&, const std::string&,
                                      const std::vector<OrderedJson>& steps) { seen.push_back({"origin", steps}); });
  registries.origin_reports = &reports;
  // The same hand-off is made twice, and only the stored origin differs. It sends the report to
  // the origin instead of the conversation, while the steps and the removal of the record must
  // come out the same.
  for (bool from_room : {false, true}) {
    SCOPED_TRACE(from_room);
    const std::string id = from_room ? "roomwork" : "convwork";
    seen.clear();
    auto flag = start(running_task(id));
    registries.handoffs.put(id, HandoffRun{"room:r1:run1:quon:0", true, std::string("msg-1")});
    if (from_room) {
      RunOrigin origin;
      origin.kind = RunOrigin::Kind::room;
      origin.place = "r1";
      registries.origins.put(id, origin);
    }
    run_background_task(s, running_task(id), *flag, [] { return Result<std::string>(std::string("Done.")); });
    // Exactly one delivery: a run that has an origin must not report to the conversation as well.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].route, from_room ? "origin" : "conversation");
    ASSERT_EQ(seen[0].steps.size(), 2u);
    EXPECT_EQ(seen[0].steps[0]["toolName"], "web_search");
    EXPECT_EQ(seen[0].steps[1]["toolName"], "read_file");
    for (const auto& step : seen[0].steps) EXPECT_EQ(step["workerTaskId"], id);
    EXPECT_FALSE(registries.handoffs.find(id));
  }
}

// What reaches the check-backs: a look of one, or the wake of those waiting for a task.
class RouteLooks final : public CheckBackLooks {
 public:
  explicit RouteLooks(std::vector<std::string>& seen) : seen_(&seen) {}
  // Succeeds but finds no watch, so a look ends right after this call. The recorded line is enough
  // to show that the route was taken.
  Result<std::optional<CheckBackWatch>> load(std::string_view id) const override {
    seen_->push_back("look " + std::string(id));
    return std::optional<CheckBackWatch>();
  }
  void cancel(const CheckBackWatch&, std::int64_t) const override {}
  void finish(const CheckBackWatch&, const CheckBackLook&, std::int64_t) const override {}
  void task_ended(const BackgroundTask&) const override { seen_->push_back("check-backs woken"); }

 private:
  // Borrowed from the test, which must keep the vector alive. Writing through the pointer is what
  // lets these const methods record.
  std::vector<std::string>* seen_;
};

// One route per run, the first that applies, whatever else the task carries; only the
// conversation's own route wakes the check-backs waiting for tasks.
TEST_F(Runner, ARunTakesTheFirstRouteThatAppliesAndOnlyItsConversationWakesCheckBacks) {
  // The cases also fix the order of precedence: a peer key wins over a room's origin, and a
  // check-back's look wins over it too. The routine "check:w9" leads to "look w9", while "r-daily"
  // has no such prefix and goes to the origin. A peer key counts only when nothing follows the
  // peer's name.
  struct Case {
    const char* name;
    std::string child_key;
    std::optional<std::string> routine;
    bool from_room;
    std::vector<std::string> seen;
  };
  const Case cases[] = {
      {"a companion's answer to another", "bo:conversation#peer:quon", std::nullopt, false, {"peer"}},
      {"an answer from a room's member", "bo:conversation#peer:quon", std::nullopt, true, {"peer"}},
      {"a check-back's look", "quon:task:x", std::string("check:w9"), true, {"look w9"}},
      {"handed over by a room", "quon:task:x", std::string("r-daily"), true, {"origin"}},
      {"the conversation's own", "quon:task:x", std::nullopt, false, {"conversation", "check-backs woken"}},
      {"a peer key with more after it", "bo:conversation#peer:quon#subagent:5", std::nullopt, false,
       {"conversation", "check-backs woken"}},
  };
  std::vector<std::string> seen;
  const RouteLooks looks(seen);
  registries.check_back_looks = &looks;
  conversation.delivered_to = [&](const BackgroundTask&, const std::string&, const std::vector<OrderedJson>&) {
    seen.push_back("conversation");
  };
  conversation.answered = [&](const BackgroundTask& t, const std::string& text) {
    EXPECT_EQ(t.status, "completed");
    EXPECT_EQ(text, "Coffee.");
    seen.push_back("peer");
  };
  const test::HeardReports reports(
      [&](const RunOrigin&, const BackgroundTask&, const std::string&, const std::vector<OrderedJson>&) {
        seen.push_back("origin");
      });
  registries.origin_reports = &reports;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    seen.clear();
    BackgroundTask t = running_task("route" + std::to_string(n++));
    // Changed before the start, so that the stored row and the task given to the runner carry the
    // same key and routine.
    t.child_key = c.child_key;
    t.routine_id = c.routine;
    auto flag = start(t);
    if (c.from_room) {
      RunOrigin origin;
      origin.kind = RunOrigin::Kind::room;
      origin.place = "r1";
      registries.origins.put(t.id, origin);
    }
    run_background_task(s, t, *flag, [] { return Result<std::string>(std::string("Coffee.")); });
    EXPECT_EQ(seen, c.seen);
    // Whatever the route, the run's origin ends with it.
    EXPECT_FALSE(registries.origins.find(t.id));
  }
}

// A turn ties the work it handed off to its stored answer: only its own records, only those
// meant to be tied, and only once.
// Where a task's report goes is kept with its row: a run after a restart (fresh registries)
// finds each kind whole, a run of this process takes the one its handing turn left, and a
// task handed over from nowhere has none.
TEST(RunOriginsKept, ARunAfterARestartFindsWhereItsReportGoes) {
  // No run is made here; the queue only lends its task store, which plays the part that survives a
  // restart.
  test::TempAppDirs dirs;
  StartQueue queue;
  // Fills each field with a different value, so that comparing whole origins would show one that
  // was lost or swapped on its way through the row.
  auto origin = [](RunOrigin::Kind kind, std::optional<std::string> extra) {
    RunOrigin o;
    o.kind = kind;
    o.first = "quon:conversation#parallel:1";
    o.place = "place-1";
    o.run = "run-1";
    o.member = "bo";
    o.fifth = "Trains to Porto";
    o.extra = std::move(extra);
    return o;
  };
  const std::vector<std::optional<RunOrigin>> cases = {
      origin(RunOrigin::Kind::room, std::string("msg-1")), origin(RunOrigin::Kind::group, std::nullopt),
      origin(RunOrigin::Kind::channel, std::string("4242")), std::nullopt};
  int n = 0;
  for (const auto& kept : cases) {
    SCOPED_TRACE(n);
    BackgroundTask t = running_task("kept" + std::to_string(n++));
    ASSERT_TRUE(queue.tasks().use([&](Db& db) { return insert_background_task(db, t); }));
    {
      // These registries end with the block, as they would with the process. What the second set
      // finds can therefore come only from the task's row.
      BackgroundRegistries before;
      if (kept) keep_run_origin(before, queue.tasks(), t.id, t.child_key, *kept);
      EXPECT_EQ(before.turn_origins.find(t.child_key), kept);
    }
    BackgroundRegistries after;
    t.child_key = "quon:conversation#subagent:77";  // a resumed run's new thread
    follow_run_origin(after, queue.tasks(), t);
    // Found under the task's id, not under a child key, so the new thread of a resumed run does
    // not matter. The last case expects nothing, which shows that no origin is made up for a task
    // without one.
    EXPECT_EQ(after.origins.find(t.id), kept);
  }
}

// The other three records differ from "mine" in one respect each: already tied, not meant to be
// tied, or belonging to another member's turn. A rule that was dropped would show as one extra id
// in the answer.
TEST(HandoffRunsRegistry, AnAnswerTiesOnlyItsTurnsUntiedHandoffs) {
  HandoffRuns runs;
  const std::string turn = "group:g1:run1:ada";
  runs.put("mine", HandoffRun{turn, true, std::nullopt});
  runs.put("tied-before", HandoffRun{turn, true, std::string("gmsg-old")});
  runs.put("not-to-tie", HandoffRun{turn, false, std::nullopt});
  runs.put("other-turn", HandoffRun{"group:g1:run1:bo", true, std::nullopt});
  EXPECT_EQ(runs.tie_answer(turn, "gmsg-new"), (std::vector<std::string>{"mine"}));
  struct Case {
    const char* id;
    std::optional<std::string> message;
  };
  const Case cases[] = {{"mine", "gmsg-new"},
                        {"tied-before", "gmsg-old"},
                        {"not-to-tie", std::nullopt},
                        {"other-turn", std::nullopt}};
  for (const auto& c : cases) {
    auto run = runs.find(c.id);
    ASSERT_TRUE(run) << c.id;
    EXPECT_EQ(run->message_id, c.message) << c.id;
  }
  // A later answer of the same turn finds nothing left to tie.
  EXPECT_TRUE(runs.tie_answer(turn, "gmsg-later").empty());
  EXPECT_EQ(runs.find("mine")->message_id, "gmsg-new");
  runs.remove("mine");
  EXPECT_FALSE(runs.find("mine"));
}

TEST(BackgroundProgress, EntriesKeepOneCallIdFromStartToEnd) {
  BackgroundTask t = running_task("p1");
  t.started_at.reset();
  const OrderedJson started = background_progress_entry(t, "started", std::nullopt, kNow);
  EXPECT_EQ(started.dump(),
            R"({"conversationId":"c1","runId":"","toolCallId":"background:p1","toolName":"background_task",)"
            R"("kind":"background","phase":"started","text":"","startedAtMs":1000,"endedAtMs":null,)"
            R"("backgroundTaskId":"p1","surface":null})");
  t.ack_run_id = "run-4";
  t.started_at = 1500;
  struct Case {
    std::optional<std::int64_t> ended;
    std::int64_t shown;
  };
  // An ended entry shows the row's own end when it has one, here 7000, and otherwise the time
  // passed in, 9000.
  for (auto c : {Case{std::nullopt, static_cast<std::int64_t>(kNow)}, Case{7000, 7000}}) {
    t.ended_at = c.ended;
    const OrderedJson ended = background_progress_entry(t, "failed", "It broke.", kNow);
    EXPECT_EQ(ended["runId"], "run-4");
    EXPECT_EQ(ended["toolCallId"], started["toolCallId"]);
    EXPECT_EQ(ended["text"], "It broke.");
    EXPECT_EQ(ended["startedAtMs"], 1500);
    EXPECT_EQ(ended["endedAtMs"], c.shown);
  }
}

}  // namespace
}  // namespace qv::background
