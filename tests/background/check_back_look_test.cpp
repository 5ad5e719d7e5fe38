// A check-back's look: the verdict read from the last line of the companion's reply, and
// the runner recording it with its check-back instead of delivering it.
#include <gtest/gtest.h>

#include <mutex>

#include "app/background/check_back_look.h"
#include "app/background/runner.h"
#include "app/settings/settings.h"
#include "tests/support/program_child.h"
#include "tests/background/task_events.h"
#include "tests/support/recorded_log.h"
#include "tests/support/fake_time.h"
#include "tests/support/temp_dir.h"

namespace qv::background {
namespace {

using V = CheckBackLook::Verdict;

// The cases show the rules by example. Case, spaces, underscores and surrounding marks do not
// matter, so "NotYet" and "__NEEDS_YOU__" count, but the verdict must open the line: "It looks
// like it is done" gives none. For done and needs_you the text is the earlier lines, an empty line
// and the rest of the verdict line; for not_yet it is that rest alone.
TEST(CheckBackVerdict, TheLastLineWithTextDecides) {
  // Longer than the limit on purpose: 2,100 characters before "DONE" come back as 2,000.
  const std::string long_body(2'100, 'r');
  struct Case {
    std::string reply;
    CheckBackLook look;
  };
  for (const Case& c : {
           Case{"Looked at the tracker.\n**not yet** \xE2\x80\x94 the parcel is still in customs", {V::not_yet, "the parcel is still in customs"}},
           Case{"Line one.\nLine two.\n> DONE: delivered", {V::done, "Line one.\nLine two.\n\ndelivered"}},
           Case{"The report is in.\ndone", {V::done, "The report is in."}},
           Case{"DONE", {V::done, ""}},
           Case{"It looks like it is done", {V::none, ""}},
           Case{"Checked again.\r\n__NEEDS_YOU__: sign the form\r\n\r\n  \n", {V::needs_you, "Checked again.\n\nsign the form"}},
           Case{"- NotYet - waiting", {V::not_yet, "waiting"}},
           Case{"`needs you`", {V::needs_you, ""}},
           Case{"", {V::none, ""}},
           Case{"\n \n", {V::none, ""}},
           Case{long_body + "\nDONE", {V::done, std::string(2'000, 'r')}},
           // Lines of no-break and ideographic spaces after the verdict are white space too.
           Case{"The report is in.\nDONE: filed\n\xC2\xA0\n\xE3\x80\x80", {V::done, "The report is in.\n\nfiled"}},
       }) {
    // Cut to 60 characters so the long reply does not flood a failure message.
    SCOPED_TRACE(c.reply.substr(0, 60));
    EXPECT_EQ(read_check_back_verdict(c.reply), c.look);
  }
}

struct LookTrail {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string line) {
    std::lock_guard lock(mu);
    lines.push_back(std::move(line));
  }
};

// One watch, "w1", in `state` for `companion`; each cancel and finish leaves a line.
class TrailLooks final : public CheckBackLooks {
 public:
  // Keeps a pointer to the trail, because the overrides are const and still have to write to it.
  // The trail must outlive this object.
  TrailLooks(LookTrail& trail, std::string state, std::string companion = "quon")
      : trail_(&trail), state_(std::move(state)), companion_(std::move(companion)) {}

  // An unknown id is a successful answer with nothing in it and not an error, so the missing-watch
  // case tests absence and not a failed load.
  Result<std::optional<CheckBackWatch>> load(std::string_view id) const override {
    if (id != "w1") return std::optional<CheckBackWatch>();
    return std::optional(CheckBackWatch{"w1", companion_, state_});
  }
  void cancel(const CheckBackWatch& w, std::int64_t now) const override {
    trail_->add("cancel " + w.id + " " + std::to_string(now));
  }
  // Writes the verdict as its number, which is why the expected lines read "finish w1 1 ..." for
  // done and "finish w1 0 ..." for not yet. Reordering the enum would change them.
  void finish(const CheckBackWatch& w, const CheckBackLook& look, std::int64_t now) const override {
    trail_->add("finish " + w.id + " " + std::to_string(static_cast<int>(look.verdict)) + " " + look.text + " " +
                std::to_string(now));
  }
  void task_ended(const BackgroundTask&) const override {}

 private:
  LookTrail* trail_;
  std::string state_;
  std::string companion_;
};

TEST(CheckBackLookRun, TheRunnerRecordsTheLookAndDeliversNothing) {
  test::TempAppDirs dirs;
  ASSERT_TRUE(settings::write_settings(settings::Settings{}));
  struct Case {
    std::string name;
    std::string routine;
    std::string state;
    std::string companion;
    Result<std::string> reply;
    bool stop_asked;
    std::vector<std::string> trail;
  };
  // A failed look is recorded as not yet, with the first line of the error and none of "More
  // detail". The last three cases expect an empty trail: the watch must be found, be open and
  // belong to the task's companion before anything is recorded.
  const std::vector<Case> cases = {
      {"a finished look", "check:w1", "open", "quon", std::string("All shipped.\nDONE"), false,
       {"finish w1 1 All shipped. 7000"}},
      {"a failed look is not yet with its first line", "check:w1", "open", "quon",
       Result<std::string>(fail("The provider refused.\nMore detail")), false,
       {"finish w1 0 The look failed: The provider refused. 7000"}},
      {"a cancelled look cancels the watch", "check:w1", "open", "quon", std::string("Stopped by the user."), true,
       {"cancel w1 7000"}},
      {"a stopped watch records nothing", "check:w1", "done", "quon", std::string("DONE"), false, {}},
      {"another companion's watch records nothing", "check:w1", "open", "mira", std::string("DONE"), false, {}},
      {"a missing watch records nothing", "check:w2", "open", "quon", std::string("DONE"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<StartQueue>();
    LookTrail trail;
    bool delivered = false;
    const TrailLooks looks(trail, c.state, c.companion);
    BackgroundRegistries registries;
    registries.check_back_looks = &looks;
    RunnerServices s;
    s.queue = queue.get();
    s.registries = &registries;
    // The clock stands at 7000, and that number ends every expected line, so the time recorded is
    // the runner's and not the task's 1000.
    const test::FakeTime time{7000};
    s.time = &time;
    test::RunEnds conversation;
    conversation.delivered_to = [&](const BackgroundTask&, const std::string&, const std::vector<OrderedJson>&) {
      delivered = true;
    };
    s.conversation = &conversation;
    test::RecordedLog log;
    s.log = &log;
    BackgroundTask t;
    // The cases share one tasks database, so each needs its own id; the position in the vector
    // gives "look-0", "look-1" and so on.
    t.id = "look-" + std::to_string(&c - cases.data());
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:task:" + t.id;
    t.title = "Look at the parcel";
    t.prompt = "Look at the parcel";
    t.status = "running";
    t.routine_id = c.routine;
    t.created_at = t.updated_at = 1000;
    t.started_at = 1000;
    {
      auto db = open_tasks_db();
      ASSERT_TRUE(db);
      ASSERT_TRUE(insert_background_task(*db, t));
    }
    // The flag means "keep going", so a requested stop is false. The queue gets a separate flag
    // that stays true, which leaves this one as the sole sign of a stop in the cancelled case.
    std::atomic<bool> flag{!c.stop_asked};
    queue->mark_running(t.id, std::make_shared<std::atomic<bool>>(true));
    // The lambda stands in for the companion's work and returns the scripted reply, so what is
    // tested is how the runner ends a task.
    run_background_task(s, t, flag, [&] { return c.reply; });
    EXPECT_FALSE(delivered);
    EXPECT_EQ(trail.lines, c.trail);
  }
}

TEST(OriginReportRun, AWorkHandedOverByARoomGroupOrChannelReportsBackThereOnly) {
  test::TempAppDirs dirs;
  ASSERT_TRUE(settings::write_settings(settings::Settings{}));
  struct Case {
    std::string name;
    Result<std::string> reply;
    std::string report;
  };
  const std::vector<Case> cases = {
      {"a reply is reported trimmed", std::string("  The venue is booked.\n"), "The venue is booked."},
      {"an empty reply says the work did not finish", std::string("  "), std::string(kUnfinishedReport)},
      {"a failure reports its text", Result<std::string>(fail("The provider refused.")), "The provider refused."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto queue = std::make_shared<StartQueue>();
    BackgroundRegistries registries;
    std::vector<std::string> reports;
    bool delivered = false;
    // Records place, status and text in one string, for example "tg-conn|completed|The venue is
    // booked.", so one comparison covers where the report went and in what state the task was.
    const test::HeardReports heard_reports([&](const RunOrigin& o, const BackgroundTask& t, const std::string& report,
                                      const std::vector<OrderedJson>&) {
      reports.push_back(o.place + "|" + t.status + "|" + report);
    });
    registries.origin_reports = &heard_reports;
    RunnerServices s;
    s.queue = queue.get();
    s.registries = &registries;
    test::RunEnds conversation;
    conversation.delivered_to = [&](const BackgroundTask&, const std::string&, const std::vector<OrderedJson>&) {
      delivered = true;
    };
    s.conversation = &conversation;
    test::RecordedLog log;
    s.log = &log;
    BackgroundTask t;
    t.id = "origin-" + std::to_string(&c - cases.data());
    t.companion_id = "quon";
    t.parent_key = "quon:conversation";
    t.conversation_id = "c1";
    t.child_key = "quon:task:" + t.id;
    t.title = "Book the venue";
    t.prompt = t.title;
    t.status = "running";
    t.created_at = t.updated_at = 1000;
    {
      auto db = open_tasks_db();
      ASSERT_TRUE(db);
      ASSERT_TRUE(insert_background_task(*db, t));
    }
    RunOrigin origin;
    origin.place = "tg-conn";
    origin.extra = "chat-42";
    origin.kind = RunOrigin::Kind::channel;
    // The origin is filed under the task's id before the run, since the runner has no other way
    // here to learn where the work came from.
    registries.origins.put(t.id, origin);
    std::atomic<bool> flag{true};
    queue->mark_running(t.id, std::make_shared<std::atomic<bool>>(true));
    run_background_task(s, t, flag, [&] { return c.reply; });
    EXPECT_FALSE(delivered);
    // The status follows whether the reply is a value or an error. The blank reply is a value, so
    // that task is "completed" even though its report says the work did not finish.
    const std::string status = c.reply ? "completed" : "failed";
    // Comparing the whole list also proves that there was exactly one report.
    EXPECT_EQ(reports, (std::vector<std::string>{"tg-conn|" + status + "|" + c.report}));
    // The entry is gone once the run has ended, so the origin does not linger under a finished
    // task's id.
    EXPECT_FALSE(registries.origins.find(t.id));
  }
}

}  // namespace
}  // namespace qv::background
