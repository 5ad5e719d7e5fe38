// The check-back record in a real routines.db in a temporary data folder, and the
// `check_back` tool's argument rules, limits and answers on an injected clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/checkbacks/record.h"
#include "app/checkbacks/step_summary.h"
#include "app/checkbacks/tool.h"
#include "app/routines/store.h"
#include "tests/support/fake_time.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::checkbacks {
namespace {

// 2026-12-15 09:00 UTC.
constexpr std::int64_t kNow = 1'797'325'200'000;
constexpr std::int64_t kMinute = 60'000;

// Holds the folder and no database: each test opens the store itself, because one of them has to
// write an older table before the store's first open.
class CheckBackStore : public ::testing::Test {
 protected:
  Db open() {
    auto db = routines::RoutinesStore().open();
    EXPECT_TRUE(db) << db.error().message;
    return std::move(*db).release();
  }
  // next_offset is counted from kNow, the creation time as well. If creation fails, the failure is
  // recorded and an empty record returned, so the test carries on without reading a missing value.
  CheckBack make(Db& db, std::string_view companion, std::int64_t next_offset = 10 * kMinute) {
    NewCheckBack w;
    w.next_at = kNow + next_offset;
    w.about = "the deploy";
    w.done_when = "it is live";
    w.every_ms = 600'000;
    w.until_at = kNow + 86'400'000;
    w.max_checks = 12;
    auto made = create_check_back(db, companion, "conv-1", "call-1", w, kNow);
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : CheckBack{};
  }
  test::TempAppDirs dirs;
};

// Two limits are met in turn, five open watches per companion and twenty in all. The order of the
// steps sets up the counts the second one needs.
TEST_F(CheckBackStore, CreationHoldsTheLimitsAndRandomIds) {
  Db db = open();
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(make(db, "quon").id);
  const std::regex id_shape("cb-[0-9a-f]{24}");
  // The whole id must match, "cb-" and 24 lower-case hex digits; regex_match does not accept a
  // mere part.
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, id_shape)) << id;
  // Both watches were made from the same arguments, so the id cannot be derived from them.
  EXPECT_NE(ids[0], ids[1]);
  NewCheckBack w;
  w.next_at = kNow + 10 * kMinute;
  w.about = "x";
  w.done_when = "y";
  w.every_ms = 300'000;
  w.until_at = kNow + 86'400'000;
  w.max_checks = 1;
  // "quon" holds five open watches at this point, so this one is refused whatever its content.
  auto sixth = create_check_back(db, "quon", "conv", "c6", w, kNow);
  ASSERT_FALSE(sixth);
  EXPECT_EQ(sixth.error().message, "This companion already has 5 open check-backs. Cancel one first (`list` shows them).");
  // An ended watch frees its slot at once.
  ASSERT_TRUE(*cancel_check_back(db, "quon", ids[0], kNow));
  // Four were left after the cancel, so this is the fifth again. It shows that the limit counts
  // open watches and not rows.
  EXPECT_TRUE(create_check_back(db, "quon", "conv", "c7", w, kNow));
  // Three more companions with five each bring the total to 5 + 15 = 20 open, though the table
  // holds 21 rows with the cancelled one.
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < 5; ++i) make(db, "other-" + std::to_string(c));
  // "fresh" has no watches of its own, so the limit over all companions is what refuses it.
  auto full = create_check_back(db, "fresh", "conv", "c8", w, kNow);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "There are already 20 open check-backs. Cancel one first.");
}

// Turns that set watches at once on their own connections each wait their turn: of the
// calls that meet one free place, one gets it and the others hear the limit, never a
// busy store.
TEST_F(CheckBackStore, WatchesSetAtOnceHoldTheLimitWithoutABusyStore) {
  // One free place for eight callers, so each round should give one "set" and seven refusals.
  constexpr int kCallers = 8;
  Db db = open();
  NewCheckBack w;
  w.next_at = kNow + 10 * kMinute;
  w.about = "x";
  w.done_when = "y";
  w.every_ms = 300'000;
  w.until_at = kNow + 86'400'000;
  w.max_checks = 1;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    // Fills the companion up to one below its limit, leaving the single place the callers compete
    // for.
    for (int i = 0; i < kOpenPerCompanion - 1; ++i) make(db, "quon");
    // Each caller opens its connection first and then waits for the others here, so the create
    // calls fall together and opening the store is not part of the race.
    std::atomic<int> ready{0};
    // Sized before the threads start. Each caller writes to its own slot and the slots are read
    // after the joins, so no lock is needed.
    std::vector<std::string> outcomes(kCallers);
    std::vector<std::thread> callers;
    // c is captured by value because the loop goes on changing it while the threads run.
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&, c] {
        auto own = routines::RoutinesStore().open();
        if (!own) {
          outcomes[c] = own.error().message;
          return;
        }
        ready.fetch_add(1);
        while (ready.load() < kCallers) std::this_thread::yield();
        auto made = create_check_back(*own, "quon", "conv", "call-" + std::to_string(c), w, kNow);
        // The error text is kept as it is, so a busy or locked database would show up below as a
        // wrong message and not pass for a refusal.
        outcomes[c] = made ? std::string("set") : made.error().message;
      });
    for (auto& t : callers) t.join();
    // None set would mean the callers blocked each other, and two would mean that the count and
    // the insert can be split by another caller.
    EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), "set"), 1);
    for (const auto& o : outcomes) {
      if (o != "set") {
        EXPECT_EQ(o, "This companion already has 5 open check-backs. Cancel one first (`list` shows them).");
      }
    }
    // No conversation is given, so the cancel has to reach the watches from make in "conv-1" as
    // well as the winner in "conv". If some stayed open, the next round would start with too few
    // places.
    ASSERT_TRUE(cancel_conversation_check_backs(db, "quon", std::nullopt, kNow));
  }
}

// The watches are created in the order later, waiting, sooner, so a list in creation order would
// fail. A waiting watch has no next time and is placed by its end: 10 minutes, then 30, then 60.
TEST_F(CheckBackStore, RowsReadBackWithTheirWakeAndListInLookOrder) {
  Db db = open();
  const CheckBack later = make(db, "quon", 60 * kMinute);
  NewCheckBack event;
  event.about = "the CI run";
  event.done_when = "green";
  event.wake.kind = CheckBackWake::Kind::event;
  event.wake.event = "task_finished";
  event.wake.detail = OrderedJson::object();
  event.every_ms = 1'800'000;
  event.until_at = kNow + 30 * kMinute;  // waits: listed by its end time
  event.max_checks = 12;
  auto waiting = create_check_back(db, "quon", "conv-1", "call-e", event, kNow);
  ASSERT_TRUE(waiting) << waiting.error().message;
  const CheckBack sooner = make(db, "quon", 10 * kMinute);
  auto listed = list_open_check_backs(db, "quon");
  ASSERT_TRUE(listed);
  // ASSERT, because the lines below index the list.
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, sooner.id);
  EXPECT_EQ((*listed)[1].id, waiting->id);
  EXPECT_EQ((*listed)[2].id, later.id);
  // The text form keeps kind, event and detail in this order, and an empty detail is written as {}
  // and not left out.
  EXPECT_EQ(wake_json(waiting->wake).dump(), R"({"kind":"event","event":"task_finished","detail":{}})");
  EXPECT_FALSE(waiting->next_at);
  const OrderedJson j = check_back_json(sooner);
  std::vector<std::string> keys;
  // The keys are collected in their written order, which OrderedJson keeps, so moving a field
  // fails here as well as dropping one.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "companionId", "conversationId", "about", "doneWhen", "wake",
                                            "everyMs", "nextAt", "untilAt", "maxChecks", "checks", "lastReport",
                                            "lastAt", "state", "createdAt", "endedAt", "callId"}));
  EXPECT_EQ(j["state"], "open");
  // A look that has not happened is a null under its key; the key is still there.
  EXPECT_TRUE(j["lastAt"].is_null());
}

// Reading a wake never fails: text that is not JSON, or a kind other than exactly "event", becomes
// a time wake with no name and no detail.
TEST(CheckBackWakeText, ReadsEventsAndFallsBackToTime) {
  struct Case {
    std::string text;
    bool event;
    std::string name;
    std::string detail;
  };
  // "Event" with a capital is not an event, and its name is dropped. Once the kind matches, the
  // other fields are lenient: a missing or non-string event gives an empty name, a missing detail
  // gives null, and a detail of another shape, such as [1], is kept as it came.
  const Case cases[] = {
      {R"({"kind":"time"})", false, "", "null"},
      {"not json", false, "", "null"},
      {R"({"kind":"Event","event":"x"})", false, "", "null"},
      {R"({"kind":"event","detail":{"task":"t1"}})", true, "", R"({"task":"t1"})"},
      {R"({"kind":"event","event":"limit_reset"})", true, "limit_reset", "null"},
      {R"({"kind":"event","event":7,"detail":[1]})", true, "", "[1]"},
  };
  for (const auto& c : cases) {
    const CheckBackWake w = wake_from_text(c.text);
    EXPECT_EQ(w.is_event(), c.event) << c.text;
    EXPECT_EQ(w.event, c.name) << c.text;
    EXPECT_EQ(w.detail.dump(), c.detail) << c.text;
  }
}

TEST_F(CheckBackStore, AnOlderTableGainsTheLaterColumnsWithDefaults) {
  {
    // The folder is made by hand because SQLite creates a missing file but not its parent folder.
    // The enclosing block closes this connection before the store opens the same file.
    std::filesystem::create_directories(dirs.data());
    auto db = Db::open(dirs.data() / "routines.db");
    ASSERT_TRUE(db) << db.error().message;
    // The table as it stood before call_id, woke, poll_at, seen and learned, with one row in it,
    // so that the upgrade has to fill in existing data too.
    ASSERT_TRUE(db->exec(R"sql(CREATE TABLE check_backs (
  id TEXT PRIMARY KEY, companion_id TEXT NOT NULL, conversation_id TEXT NOT NULL, about TEXT NOT NULL,
  done_when TEXT NOT NULL, wake TEXT NOT NULL, every_ms INTEGER NOT NULL, next_at INTEGER, until_at INTEGER NOT NULL,
  max_checks INTEGER NOT NULL, checks INTEGER NOT NULL DEFAULT 0, unclear INTEGER NOT NULL DEFAULT 0,
  last_report TEXT NOT NULL DEFAULT '', last_at INTEGER, state TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL, ended_at INTEGER);
INSERT INTO check_backs(id,companion_id,conversation_id,about,done_when,wake,every_ms,next_at,until_at,max_checks,created_at)
  VALUES ('cb-old','quon','c','a','d','{"kind":"time"}',300000,1,2,3,4);)sql"));
  }
  // Opening the store is what adds the columns; nothing else runs between the old table and the
  // query below.
  Db db = open();
  auto st = db.prepare("SELECT call_id, woke, poll_at, seen, learned FROM check_backs WHERE id='cb-old'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "");
  EXPECT_EQ(st->text(1), "");
  EXPECT_TRUE(st->is_null(2));
  // An empty JSON list and not an empty string, unlike the two text columns above.
  EXPECT_EQ(st->text(3), "[]");
  EXPECT_EQ(st->int64(4), 0);
  // Loading the record as a whole shows that the upgraded row can be read by the normal path and
  // not just by a query for the new columns.
  auto old = load_check_back(db, "cb-old");
  ASSERT_TRUE(old && *old);
  EXPECT_EQ((*old)->call_id, "");
}

// ---- The tool ----

// Every operation may be polled but one that changes data.
class ReadOnlySources final : public SourceCheck {
 public:
  // Looks at the operation name alone. Its refusal text is expected word for word in the tool's
  // answer below, which shows that the tool passes a source's reason on unchanged.
  Result<void> check(std::string_view, std::string_view, std::string_view operation, const OrderedJson&) const override {
    if (operation == "send_mail") return fail("send_mail changes data. A poll can only use a read operation.");
    return ok();
  }
};

// Drives the tool as a turn would, with JSON arguments in and JSON text out, on a clock that
// stands at kNow.
class CheckBackTool : public ::testing::Test {
 protected:
  // The services are built anew for each call and carry no database, so what one call stores
  // reaches the next through the file. Refusals come back as JSON too, under "error", and not as
  // exceptions.
  OrderedJson call(const std::string& args, std::string_view companion = "quon", std::string_view conversation = "conv-1",
                   std::string_view call_id = "call-1") {
    ToolServices s;
    s.time = &fixed_time;
    s.sources = std::make_shared<ReadOnlySources>();
    return OrderedJson::parse(check_back_tool(s, companion, conversation, call_id, OrderedJson::parse(args)));
  }
  // If a call that should be refused succeeds, the returned text holds the whole answer, so the
  // failed comparison shows what was accepted.
  std::string error_of(const std::string& args) {
    const OrderedJson r = call(args);
    return r.contains("error") ? r["error"].get<std::string>() : "no error: " + r.dump();
  }
  // Reads the row back through its own connection, so a test compares what was stored and not what
  // the tool answered.
  CheckBack stored(std::string_view id) {
    auto db = routines::RoutinesStore().open();
    auto c = load_check_back(*db, id);
    EXPECT_TRUE(c && *c);
    return c && *c ? **c : CheckBack{};
  }
  test::TempAppDirs dirs;
  test::FakeTime fixed_time{static_cast<std::uint64_t>(kNow)};
};

// The two fields every set needs, as a piece of JSON without braces; args wraps it.
constexpr std::string_view kWatch = R"("about":"the deploy of web-7","done_when":"READY or ERROR")";

// rest must be one or more complete JSON members without a trailing comma. The doubled braces come
// out of fmt as single ones.
std::string args(std::string_view rest) { return fmt::format(R"({{"action":"set",{},{}}})", kWatch, rest); }

// Each message is compared in full, since it is the companion's only hint on how to correct the
// call.
TEST_F(CheckBackTool, RefusalsNameTheRuleAndStoreNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  const std::string about_label = "what to look at (`about`)";
  // Some rows pin the order of the checks: an `at` without a timezone is refused for its form even
  // though `on` is given too. Numbers are rounded before the limits apply, so 4.4 minutes becomes
  // 4 and is too soon. A string "10" does not count as a given time. For 1200 minutes the first
  // look falls at 05:00 the next day, after the `until` of 19:00.
  const Case cases[] = {
      {R"({"about":"x"})", "`action` must be set, list or cancel."},
      {R"({"action":"watch"})", "`action` must be set, list or cancel."},
      {R"({"action":"set","about":" \u0001\t ","done_when":"d","in_minutes":10})", "Say " + about_label + "."},
      {R"({"action":"set","about":")" + std::string(1001, 'a') + R"(","done_when":"d","in_minutes":10})",
       "Keep " + about_label + " under 1000 characters."},
      {R"({"action":"set","about":"x","in_minutes":10})", "Say when the watch is done (`done_when`)."},
      {R"({"action":"set","about":"the deploy, do not remember this","done_when":"d","in_minutes":10})",
       std::string(kSecretRefusal)},
      {R"({"action":"set","about":"https://ci.example.com/build?token=sk-proj-abcdefghijklmnopqrstuvwx","done_when":"d","in_minutes":10})",
       std::string(kSecretRefusal)},
      {R"({"action":"set","about":"the deploy","done_when":"the key sk-proj-abcdefghijklmnopqrstuvwx works","in_minutes":10})",
       std::string(kSecretRefusal)},
      {args(R"("in_minutes":"10")"), "Give exactly one of `in_minutes`, `at` or `on`."},
      {args(R"("in_minutes":10,"on":{"kind":"limit_reset"})"), "Give exactly one of `in_minutes`, `at` or `on`."},
      {args(R"("at":"2026-12-15T10:00:00","on":{"kind":"limit_reset"})"),
       "Give `at` as a date-time with a timezone, like 2026-11-09T14:20:00-03:00."},
      {args(R"("at":"2026-12-15T08:00:00Z")"), "Look again in 5 minutes or more."},
      {args(R"("in_minutes":4.4)"), "Look again in 5 minutes or more."},
      {args(R"("in_minutes":1441)"), "Look again within 24 hours; for longer, set a routine."},
      {args(R"("on":{"kind":"AGENT_STOPPED"})"),
       "`on.kind` must be one of: app_item, agent_stopped, task_finished, limit_reset."},
      {args(R"("on":{"kind":"app_item","connector":"gh"})"),
       "`on.kind: app_item` needs the connector and the read operation to watch."},
      {args(R"("on":{"kind":"app_item","connector":"gh","operation":"send_mail"})"),
       "send_mail changes data. A poll can only use a read operation."},
      {args(R"("in_minutes":10,"until":"2026-12-15T08:00:00Z")"), "`until` must be in the future."},
      {args(R"("in_minutes":10,"until":"tomorrow")"),
       "Give `until` as a date-time with a timezone, like 2026-11-09T14:20:00-03:00."},
      {args(R"("in_minutes":1200,"until":"2026-12-15T19:00:00Z")"), "The first check would come after `until`."},
      {R"({"action":"cancel","id":"cb-none"})", "No check-back of yours has that id. `list` shows them."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(c.args), c.error) << c.args;
  // All the calls above used this same companion, so an empty list proves that none of them left a
  // row behind.
  EXPECT_EQ(call(R"({"action":"list"})").dump(), R"({"checkBacks":[]})");
  // A conversation id of nothing but a space counts as missing. The arguments are otherwise valid,
  // so this rule alone can refuse the call.
  EXPECT_EQ(OrderedJson::parse(check_back_tool({.time = &fixed_time}, "quon", " ", "c", OrderedJson::parse(args(R"("in_minutes":10)"))))["error"],
            "A check-back needs a conversation to report to.");
}

// Out-of-range numbers are brought into range and not refused, and the stored row has to hold the
// adjusted values.
TEST_F(CheckBackTool, SetStoresTheNormalisedWatch) {
  struct Case {
    std::string args;
    std::optional<std::int64_t> next_at;
    std::int64_t every_ms, until_at, max_checks;
    std::string wake;
  };
  const std::int64_t day = 86'400'000;
  // 4.5 minutes rounds up to the allowed 5. Without `every_minutes` the spacing follows
  // `in_minutes`, or is 30 minutes for an event; given values are held between 5 minutes and a
  // day. `max_checks` is held between 1 and 48, so 0 becomes 1 and 100 becomes 48, while the
  // fraction 2.5 falls back to 12. 07:00 at -03:00 is 10:00 UTC, an hour after kNow. An `until`
  // two weeks away is cut to seven days.
  const Case cases[] = {
      {args(R"("in_minutes":4.5)"), kNow + 5 * kMinute, 5 * kMinute, kNow + day, 12, R"({"kind":"time"})"},
      {args(R"("in_minutes":1440,"max_checks":0)"), kNow + day, day, kNow + day, 1, R"({"kind":"time"})"},
      {args(R"("in_minutes":30,"every_minutes":1,"max_checks":100)"), kNow + 30 * kMinute, 5 * kMinute, kNow + day, 48,
       R"({"kind":"time"})"},
      {args(R"("at":"2026-12-15T07:00:00-03:00","every_minutes":5000,"max_checks":2.5)"), kNow + 60 * kMinute, day,
       kNow + day, 12, R"({"kind":"time"})"},
      {args(R"("on":{"kind":" agent_stopped ","project":"web"},"until":"2026-12-29T09:00:00Z")"), std::nullopt,
       30 * kMinute, kNow + 7 * day, 12, R"({"kind":"event","event":"agent_stopped","detail":{"project":"web"}})"},
      {args(R"("on":{"kind":"limit_reset"},"in_minutes":null,"at":null)"), std::nullopt, 30 * kMinute, kNow + day, 12,
       R"({"kind":"event","event":"limit_reset","detail":{}})"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own companion: the six watches stay open, and a sixth for one companion
    // would be refused.
    const OrderedJson r = call(c.args, "companion-" + std::to_string(n++));
    ASSERT_TRUE(r.contains("set")) << c.args << " " << r.dump();
    const CheckBack w = stored(r["set"]["id"].get<std::string>());
    EXPECT_EQ(w.next_at, c.next_at) << c.args;
    EXPECT_EQ(w.every_ms, c.every_ms) << c.args;
    EXPECT_EQ(w.until_at, c.until_at) << c.args;
    EXPECT_EQ(w.max_checks, c.max_checks) << c.args;
    // The kind is trimmed and moved out to "event", so the detail keeps just the other members,
    // such as the project.
    EXPECT_EQ(wake_json(w.wake).dump(), c.wake) << c.args;
    EXPECT_EQ(w.call_id, "call-1");
    EXPECT_EQ(w.about, "the deploy of web-7");
  }
}

// A path names the thing to look at: its long names are not read as secrets, whatever white
// space stands before it; the same name outside a path still is.
TEST_F(CheckBackTool, APathIsNotReadForSecretsWhateverSpaceStandsBeforeIt) {
  // The same key-like name appears in each row. In three it is part of a path, after a plain, a
  // no-break and an em space; in the last it stands alone and has to be refused.
  const struct {
    const char* about;
    bool refused;
  } cases[] = {
      {"the build at /srv/builds/sk-proj-abcdefghijklmnopqrstuvwx/log", false},
      {"the build at\u00a0/srv/builds/sk-proj-abcdefghijklmnopqrstuvwx/log", false},
      {"the build at\u2003/srv/builds/sk-proj-abcdefghijklmnopqrstuvwx/log", false},
      {"the build with sk-proj-abcdefghijklmnopqrstuvwx", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const OrderedJson r =
        call(fmt::format(R"({{"action":"set","about":"{}","done_when":"done","in_minutes":10}})", c.about),
             "companion-" + std::to_string(n++));
    // Refused means this one refusal text, so an unrelated error is not taken for the secret rule.
    EXPECT_EQ(r.contains("error") && r["error"] == kSecretRefusal, c.refused) << c.about << " " << r.dump();
  }
}

TEST_F(CheckBackTool, SetListAndCancelAnswerInTheirShapes) {
  // In the raw string \n is a JSON escape, so `about` has two lines once parsed. The set's text
  // names the first line only, while the cancel's text further down repeats both.
  const OrderedJson set = call(
      R"({"action":"set","about":"deploy web-7\nsee /srv/app/releases/current for the build","done_when":"live","in_minutes":10})");
  ASSERT_TRUE(set.contains("set")) << set.dump();
  std::vector<std::string> keys;
  for (auto it = set["set"].begin(); it != set["set"].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "about", "doneWhen", "wake", "nextCheck", "until", "checks",
                                            "maxChecks", "lastReport", "state"}));
  const std::string text = set["text"];
  // Only the two ends of the sentence are checked; the time between them is left open.
  EXPECT_TRUE(text.starts_with("I'll look again at ")) << text;
  EXPECT_TRUE(text.ends_with(" — deploy web-7")) << text;
  const std::string id = set["set"]["id"];

  const OrderedJson listed = call(R"({"action":"list"})");
  ASSERT_EQ(listed["checkBacks"].size(), 1u);
  EXPECT_EQ(listed["checkBacks"][0]["id"], id);
  // A list shows the caller's own watches and not those of another companion.
  EXPECT_EQ(call(R"({"action":"list"})", "someone-else")["checkBacks"].size(), 0u);

  // Another companion's watch gets the same answer as an unknown id, so the reply does not give
  // away that it exists.
  EXPECT_EQ(call(fmt::format(R"({{"action":"cancel","id":"{}"}})", id), "someone-else")["error"],
            "No check-back of yours has that id. `list` shows them.");
  // The id is sent with spaces around it and comes back trimmed.
  const OrderedJson cancelled = call(fmt::format(R"({{"action":"cancel","id":" {} "}})", id));
  EXPECT_EQ(cancelled["cancelled"], id);
  EXPECT_EQ(cancelled["text"], "Stopped watching — deploy web-7\nsee /srv/app/releases/current for the build");
  // A watch that has ended is told apart from an unknown one, and the answer names the state it
  // ended in.
  EXPECT_EQ(call(fmt::format(R"({{"action":"cancel","id":"{}"}})", id))["error"],
            "That check-back already ended (cancelled).");

  const OrderedJson event = call(args(R"("on":{"kind":"task_finished"})"));
  // There is no time to promise for an event, so the sentence names what will wake the companion,
  // and nextCheck is null.
  EXPECT_EQ(event["text"], "I'll look again when the background task ends — the deploy of web-7");
  EXPECT_TRUE(event["set"]["nextCheck"].is_null());
}

TEST_F(CheckBackTool, TheFamilyIsOfferedToThePersonsOwnChatsWhileOnAndTellsOfEachChange) {
  bool on = true;
  // The switch is handed over as a function and not a value, so the one family built here follows
  // every later change of on.
  auto family = check_back_tool_family({.time = &fixed_time}, [&on] { return on; });
  EXPECT_EQ(family->place(), extension::OfferPlace::lasting);
  using extension::TurnSurface;
  struct Offered {
    const char* name;
    TurnSurface surface;
    bool private_turn;
    bool on;
    // The expected answer: offered in a desktop chat or a voice call, when the turn is not private
    // and the switch is on. Each of the other rows breaks one of these conditions.
    bool offered;
  } offered[] = {
      {"chat", TurnSurface::desktop_chat, false, true, true},   {"call", TurnSurface::voice_call, false, true, true},
      {"switched off", TurnSurface::desktop_chat, false, false, false},
      {"private", TurnSurface::desktop_chat, true, true, false}, {"channel", TurnSurface::messaging, false, true, false},
      {"room", TurnSurface::room, false, true, false},          {"memory", TurnSurface::channel_memory, false, true, false},
  };
  for (const auto& c : offered) {
    SCOPED_TRACE(c.name);
    on = c.on;
    tools::ToolList list;
    family->offer(list, {c.surface, c.private_turn, "quon", "quon:conversation"});
    EXPECT_EQ(list.names(), c.offered ? std::vector<std::string>{"check_back"} : std::vector<std::string>{});
    if (c.offered) {
      // The entry points back at the family that offered it.
      EXPECT_EQ(list.entries[0].family, family.get());
      // A delegated run never sets one.
      EXPECT_TRUE(list.entries[0].traits.own_turn_only);
    }
  }

  AsyncRuntime rt{1, 1};
  test::RecordingSink sink;
  tools::TurnToolContext context;
  context.companion_id = "quon";
  context.events = &sink;
  // Clears the sink first, so the events seen afterwards belong to this call. Waiting on the
  // future keeps call, context and the arguments alive until the coroutine has finished with them.
  auto execute = [&](const std::string& arguments) {
    tools::ToolCallInput call;
    call.name = "check_back";
    call.arguments = OrderedJson::parse(arguments);
    call.conversation_id = "conv-1";
    call.call_id = "call-1";
    call.context = &context;
    sink.events.clear();
    return OrderedJson::parse(asio::co_spawn(rt.executor(), family->execute(call), asio::use_future).get().text);
  };
  // The sink's name and payload pairs turn into two-element arrays, so this stands for exactly one
  // event that carries nothing but the companion's id.
  const Json changed = Json::array({Json::array({"check-backs-changed", {{"companionId", "quon"}}})});
  const OrderedJson set = execute(args(R"("in_minutes":10)"));
  ASSERT_TRUE(set.contains("set")) << set.dump();
  EXPECT_EQ(Json(sink.events), changed);
  // The step report of a set shows what was set under the tool's own label; a list shows
  // the plain report.
  auto shown = family->step_shown("check_back", set.dump());
  ASSERT_TRUE(shown);
  // Both optionals are checked before the comparison reads them.
  ASSERT_TRUE(check_back_step_summary(set.dump()));
  EXPECT_EQ(shown->output, *check_back_step_summary(set.dump()));
  // No label of its own, so the step keeps the one the tool already has.
  EXPECT_FALSE(shown->label);
  EXPECT_FALSE(family->step_shown("check_back", R"({"check_backs":[]})"));
  struct Call {
    std::string arguments;
    // A list changes nothing and a set for 4.4 minutes is refused, so both must stay silent; the
    // cancel changes a row and is announced once.
    bool announced;
  } calls[] = {
      {R"({"action":"list"})", false},
      {args(R"("in_minutes":4.4)"), false},
      {fmt::format(R"({{"action":"cancel","id":"{}"}})", set["set"]["id"].get<std::string>()), true},
  };
  for (const auto& c : calls) {
    SCOPED_TRACE(c.arguments);
    (void)execute(c.arguments);
    EXPECT_EQ(Json(sink.events), c.announced ? changed : Json::array());
  }
}

// The schema is compared in its written order as well as its content, so moving a property or
// rewording the window's description shows up here.
TEST_F(CheckBackTool, TheDefinitionKeepsItsOrder) {
  const OrderedJson d = *check_back_tool_definition();
  EXPECT_EQ(d["name"], "check_back");
  std::vector<std::string> keys;
  for (auto it = d["input_schema"]["properties"].begin(); it != d["input_schema"]["properties"].end(); ++it)
    keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "about", "done_when", "in_minutes", "at", "on", "every_minutes",
                                            "until", "max_checks", "id"}));
  // Only the action is required by the schema, because list takes nothing else and cancel just an
  // id; the tool itself checks what a set needs.
  EXPECT_EQ(d["input_schema"]["required"].dump(), R"(["action"])");
  EXPECT_EQ(d["input_schema"]["properties"]["on"]["properties"]["window"].dump(),
            R"({"type":"string","enum":["5h","7d"],"description":"limit_reset: which window. Omit for either."})");
}

}  // namespace
}  // namespace qv::checkbacks
