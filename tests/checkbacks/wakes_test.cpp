// Wakes of event watches from outside the pass, over a real routines.db in a temporary data
// folder: a background task that ended and a coding agent that stopped wake exactly the
// waiting watches that match, once, and ask for the pass that looks at them; the cancels of
// a deleted conversation or companion; and the short step a chat keeps of a call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <set>

#include "app/checkbacks/record.h"
#include "app/checkbacks/step_summary.h"
#include "app/checkbacks/wakes.h"
#include "app/routines/store.h"
#include "tests/support/temp_dir.h"

namespace qv::checkbacks {
namespace {

// Times here are Unix milliseconds handed to the calls as arguments, so the expected values are
// exact and don't depend on when the tests run.
constexpr std::int64_t kNow = 1'797'325'200'000;  // 2026-12-15 09:00 UTC
constexpr std::int64_t kDay = 86'400'000;

// The fixture is built anew for each test, so the database, the log and both counters start empty.
// Helpers take a watch id and read the stored row back, which checks what was written rather than
// what a call returned.
class CheckBackWakes : public ::testing::Test {
 protected:
  // An event watch (a time watch when `event` is empty) waiting from before kNow.
  std::string make(std::string_view event, std::string detail = "{}", std::string_view companion = "quon",
                   std::optional<std::int64_t> next_at = std::nullopt, std::string_view conversation = "conv-1") {
    NewCheckBack w;
    w.next_at = next_at;
    w.about = "the thing";
    w.done_when = "it is over";
    if (!event.empty()) {
      w.wake.kind = CheckBackWake::Kind::event;
      w.wake.event = event;
      w.wake.detail = OrderedJson::parse(detail);
    } else if (!w.next_at) {
      // A watch without an event needs a time of its own: 12 hours after kNow, 21:00 UTC, inside
      // the until_at limit a day ahead. Event watches skip this and keep an empty next_at, the
      // waiting state that a wake ends.
      w.next_at = kNow + kDay / 2;
    }
    w.every_ms = 1'800'000;
    w.until_at = kNow + kDay;
    w.max_checks = 12;
    // Created under a companion of its own, then handed over: a table of cases holds more
    // watches of one companion than it may open.
    auto made = create_check_back(db, fmt::format("maker-{}", ++made_count), conversation, "call", w, kNow - 60'000);
    EXPECT_TRUE(made) << made.error().message;
    if (!made) return {};
    // The maker name is numbered per call, so a creation meets no other watch of the same maker.
    // Writing companion_id directly then puts the row under the wanted companion without going
    // through create_check_back again.
    EXPECT_TRUE(db.run("UPDATE check_backs SET companion_id=?2 WHERE id=?1", made->id, std::string(companion)));
    return made->id;
  }
  // Reads the column with SQL: the reason stored by a wake, or an empty string when nothing woke
  // the watch.
  std::string woke(const std::string& id) {
    auto st = db.prepare("SELECT woke FROM check_backs WHERE id=?1");
    st->bind(1, id);
    EXPECT_TRUE(*st->step());
    return st->text(0);
  }
  std::optional<std::int64_t> next_at(const std::string& id) {
    auto w = load_check_back(db, id);
    EXPECT_TRUE(w && *w);
    return (*w)->next_at;
  }
  std::string state(const std::string& id) {
    auto w = load_check_back(db, id);
    EXPECT_TRUE(w && *w);
    return (*w)->state;
  }
  // The log lines go into `log`, the asks for a pass count in `passes`.
  struct Outside final : LogSink, routines::PassRequester {
    explicit Outside(CheckBackWakes& f) : f_(&f) {}
    void line(std::string_view text) const override { f_->log.emplace_back(text); }
    void request() override { ++f_->passes; }
    CheckBackWakes* f_;
  };
  WakeServices services() { return {.log = &outside, .passes = &outside}; }

  test::TempAppDirs dirs;
  // Members are initialised in declaration order, so dirs has to stay above db: the temporary
  // folder must be in place before the store opens its file. Destruction runs in reverse, closing
  // db before dirs goes.
  Db db = [] {
    auto opened = routines::RoutinesStore().open();
    EXPECT_TRUE(opened) << opened.error().message;
    return std::move(*opened).release();
  }();
  std::vector<std::string> log;
  int passes = 0;
  int made_count = 0;
  Outside outside{*this};
};

TEST_F(CheckBackWakes, AnEndedTaskWakesItsCompanionsWatchesForAnyTaskOrThatTaskOnce) {
  // The task id in the detail is compared without its surrounding spaces, and a blank one counts
  // as no filter, like a missing one. The names are the keys by which the checks below find the
  // ids.
  std::map<std::string, std::string> ids = {
      {"any task", make("task_finished")},
      {"this task", make("task_finished", R"({"task":"  task-7 "})")},
      {"blank task", make("task_finished", R"({"task":"   "})")},
      {"another task", make("task_finished", R"({"task":"task-8"})")},
      {"another companion", make("task_finished", "{}", "nova")},
      {"agent stop", make("agent_stopped")},
      {"time watch", make("")},
      {"already due", make("task_finished", "{}", "quon", kNow - 1'000)},
  };
  wake_for_ended_task(services(), db, {"task-7", "quon", "Flights", "completed", std::nullopt}, kNow);

  // These three share one call, so they also share one log line and one request for a pass, as
  // checked further down.
  const std::set<std::string> woken = {"any task", "this task", "blank task"};
  for (const auto& [name, id] : ids) {
    if (woken.contains(name)) {
      EXPECT_EQ(next_at(id), kNow) << name;
      EXPECT_EQ(woke(id), "The background task \"Flights\" ended: completed.") << name;
    } else {
      EXPECT_EQ(woke(id), "") << name;
    }
  }
  EXPECT_EQ(next_at(ids["another task"]), std::nullopt);
  // A watch already due keeps its earlier time; moving it to kNow would delay it, and its reason
  // stays empty.
  EXPECT_EQ(next_at(ids["already due"]), kNow - 1'000);
  EXPECT_EQ(passes, 1);
  ASSERT_EQ(log.size(), 1u);
  EXPECT_TRUE(log[0].starts_with("ui  check-back task_finished woke cb-")) << log[0];
  for (const auto& name : woken) EXPECT_NE(log[0].find(ids[name]), std::string::npos) << name;

  // A second end finds them due already: nothing wakes twice and no pass is asked for.
  wake_for_ended_task(services(), db, {"task-9", "quon", "Hotels", "failed", std::nullopt}, kNow + 5);
  EXPECT_EQ(next_at(ids["any task"]), kNow);
  EXPECT_EQ(woke(ids["any task"]), "The background task \"Flights\" ended: completed.");
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(log.size(), 1u);
}

TEST_F(CheckBackWakes, ALookOfACheckBackWakesNothingAndALongTitleIsCut) {
  const std::string id = make("task_finished");
  // The last field marks this end as coming from a check-back's own look. If it woke watches, a
  // look could set off the next one without end.
  wake_for_ended_task(services(), db, {"task-1", "quon", "Check-back: x", "completed", "check:cb-1"}, kNow);
  EXPECT_EQ(next_at(id), std::nullopt);
  EXPECT_EQ(passes, 0);

  const std::string title(2'000, 'y');
  // A filled last field alone doesn't block the wake: routine-1 gets through.
  wake_for_ended_task(services(), db, {"task-2", "quon", title, "cancelled", "routine-1"}, kNow);
  EXPECT_EQ(next_at(id), kNow);
  // The opening words and quote take 21 characters, so 1,479 of the 2,000 y's remain, and the
  // closing quote and the status are cut off.
  EXPECT_EQ(woke(id), ("The background task \"" + title).substr(0, 1'500));
  EXPECT_EQ(passes, 1);
}

TEST_F(CheckBackWakes, AStoppedAgentWakesTheWatchesWhoseProjectItWorkedIn) {
  struct Case {
    std::string name;
    std::string message;  // the relayed hook message
    // A project matches as the tail of the folder path, ignoring case, slash direction and a
    // trailing slash: work/api fits C:\Work\Api\, while C:\Work\Web doesn't. Without a folder,
    // just the watches that name no project wake.
    std::map<std::string, bool> wakes;  // project ("" for none) -> woken
    // The reason quotes the folder as it was received, with its original case and trailing
    // backslash.
    std::string woke;
  };
  const Case cases[] = {
      {"folder with backslashes",
       R"({"cwd":"C:\\Work\\Api\\"})",
       {{"c:/work/api", true}, {"work/api", true}, {"C:\\Work\\Web", false}, {"", true}},
       "A coding agent stopped in C:\\Work\\Api\\."},
      {"no folder", R"({"hook_event_name":"Stop"})", {{"work/api", false}, {"", true}}, "A coding agent stopped."},
      {"empty folder", R"({"cwd":""})", {{"api", false}, {"", true}}, "A coding agent stopped."},
      {"unicode case", R"({"cwd":"/home/ÉCOLE/Proj"})", {{"école/proj", true}, {"école/web", false}},
       "A coding agent stopped in /home/ÉCOLE/Proj."},
  };
  for (const auto& c : cases) {
    // A new database per case keeps watches left waiting by one case, such as the one for
    // C:\Work\Web, out of the next; passes is reset for the same reason.
    test::TempAppDirs fresh;
    auto opened = routines::RoutinesStore().open();
    ASSERT_TRUE(opened) << opened.error().message;
    db = std::move(*opened).release();
    passes = 0;
    std::map<std::string, std::string> ids;
    for (const auto& [project, _] : c.wakes) {
      OrderedJson detail = OrderedJson::object();
      // An empty project leaves the key out altogether, so the detail is a bare {} that accepts a
      // stop anywhere.
      if (!project.empty()) detail["project"] = project;
      ids[project] = make("agent_stopped", detail.dump());
    }
    // A control of the other event kind: an agent stop must leave it waiting.
    const std::string task_watch = make("task_finished");
    wake_for_agent_stop(services(), db, OrderedJson::parse(c.message), kNow);
    for (const auto& [project, wakes] : c.wakes) {
      EXPECT_EQ(next_at(ids[project]).has_value(), wakes) << c.name << " / " << project;
      if (wakes) {
        EXPECT_EQ(woke(ids[project]), c.woke) << c.name;
      }
    }
    EXPECT_EQ(next_at(task_watch), std::nullopt) << c.name;
    EXPECT_EQ(passes, 1) << c.name;
  }
}

TEST_F(CheckBackWakes, AStopInALongFolderKeepsTheFirst1500CharactersAndAnEndedWatchStaysEnded) {
  const std::string id = make("agent_stopped");
  const std::string cancelled = make("agent_stopped");
  ASSERT_TRUE(*cancel_check_back(db, "quon", cancelled, kNow - 1));
  OrderedJson message = OrderedJson::object();
  message["cwd"] = std::string(3'000, 'd');
  wake_for_agent_stop(services(), db, message, kNow);
  // The opening words take 26 characters, leaving room for 1,474 of the folder's 3,000 and none
  // for the final full stop.
  EXPECT_EQ(woke(id), "A coding agent stopped in " + std::string(1'500 - 26, 'd'));
  EXPECT_EQ(state(cancelled), "cancelled");
  EXPECT_EQ(next_at(cancelled), std::nullopt);
  // Nothing left to wake: no pass.
  wake_for_agent_stop(services(), db, message, kNow + 1);
  // The first watch is due since kNow and the second is cancelled, so the count stays at the one
  // pass from before.
  EXPECT_EQ(passes, 1);
}

TEST_F(CheckBackWakes, DeletingAConversationOrACompanionCancelsOnlyItsOpenWatches) {
  // Each watch differs from this one in a single respect: conversation, companion, or having ended
  // already. A cancel that ignored one of these would change the count or a state below.
  const std::string here = make("", "{}", "quon", std::nullopt, "conv-1");
  const std::string elsewhere = make("task_finished", "{}", "quon", std::nullopt, "conv-2");
  const std::string other = make("", "{}", "nova", std::nullopt, "conv-1");
  const std::string ended = make("", "{}", "quon", std::nullopt, "conv-1");
  ASSERT_TRUE(*cancel_check_back(db, "quon", ended, kNow - 5));

  auto one = cancel_conversation_check_backs(db, "quon", "conv-1", kNow);
  ASSERT_TRUE(one) << one.error().message;
  EXPECT_EQ(*one, 1);
  EXPECT_EQ(state(here), "cancelled");
  EXPECT_EQ((*load_check_back(db, here))->ended_at, kNow);
  EXPECT_EQ(next_at(here), std::nullopt);
  EXPECT_EQ(state(elsewhere), "open");
  EXPECT_EQ(state(other), "open");
  // The watch that had ended keeps its own end time and isn't counted, so the result is the number
  // of watches this call closed.
  EXPECT_EQ((*load_check_back(db, ended))->ended_at, kNow - 5);

  // No conversation means every conversation of the companion. The count is 1 because just the one
  // in conv-2 is still open; nova's watch stays out of reach.
  auto all = cancel_conversation_check_backs(db, "quon", std::nullopt, kNow + 1);
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, 1);
  EXPECT_EQ(state(elsewhere), "cancelled");
  EXPECT_EQ(state(other), "open");
}

TEST(CheckBackStepSummary, KeepsWhatWasSetOrStopped) {
  struct Case {
    std::string name;
    std::string result;
    std::optional<std::string> summary;
  };
  // Longer than the 120 characters a summary keeps of what is watched, so the event case shows the
  // cut.
  const std::string long_about(200, 'a');
  // What is watched is reduced to its first line. A cancel takes it from the text after the first
  // dash, so "the deploy\nof web-7 — twice" gives "the deploy"; with no dash the whole text is
  // used. Results that set or stop nothing, lack the needed words or aren't JSON give no summary.
  const Case cases[] = {
      {"clock watch",
       R"({"set":{"id":"cb-1","about":"the deploy\nof web-7","doneWhen":"live","wake":{"kind":"time"},"nextCheck":"09:05","until":"Dec 16, 09:00","checks":0,"maxChecks":12,"lastReport":"","state":"open"},"text":"I'll look again at 09:05 — the deploy"})",
       R"({"set":true,"at":"09:05","event":null,"about":"the deploy"})"},
      {"event watch",
       R"({"set":{"id":"cb-2","about":")" + long_about + R"(","wake":{"kind":"event","event":"task_finished","detail":{}},"nextCheck":null},"text":"x"})",
       R"({"set":true,"at":null,"event":"task_finished","about":")" + long_about.substr(0, 120) + R"("})"},
      {"cancel", R"({"cancelled":"cb-1","text":"Stopped watching — the deploy\nof web-7 — twice"})",
       R"({"cancelled":true,"about":"the deploy"})"},
      {"cancel without a dash", R"({"cancelled":"cb-1","text":"Stopped"})", R"({"cancelled":true,"about":"Stopped"})"},
      {"set without about", R"({"set":{"id":"cb-1"},"text":"x"})", std::nullopt},
      {"cancel without text", R"({"cancelled":"cb-1"})", std::nullopt},
      {"list", R"({"checkBacks":[]})", std::nullopt},
      {"refusal", R"({"error":"Say what to look at (`about`)."})", std::nullopt},
      {"not json", "Tool check_back failed", std::nullopt},
  };
  // The summary is compared as text, so key order and the explicit nulls for a missing time or
  // event are part of the expected result.
  for (const auto& c : cases) EXPECT_EQ(check_back_step_summary(c.result), c.summary) << c.name;
}

}  // namespace
}  // namespace qv::checkbacks
