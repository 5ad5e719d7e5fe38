// The routine store in a temporary data folder, its schedules, the operations that change
// routines and the routine tool as the in-turn stage runs it.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <cstdlib>
#include <functional>
#include <ctime>

#include "app/async/runtime.h"
#include "app/core/sqlite.h"
#include "app/routines/manage.h"
#include "app/routines/routine_tool.h"
#include "app/routines/schedule.h"
#include "app/routines/store.h"
#include "tests/routines/held_clock.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"

namespace qv::routines {
namespace {

// 2026-12-15 is a Tuesday; the clock is UTC for the schedule cases.
constexpr std::int64_t kTuesday0900 = 1'797'325'200'000;

class UtcClock {
 public:
  // tz_ is built before this body runs, so tzset() makes the C library read the TZ that was just
  // set. The expected times can then be written as plain UTC, whatever zone the computer is in.
  UtcClock() : tz_("TZ", "UTC") { ::tzset(); }
  ~UtcClock() { ::tzset(); }

 private:
  test::ScopedEnv tz_;
};

// Each row breaks one rule of the five-field form, and the sentence is compared word for word. The
// limits are tried just outside their range: minute 60, hour 24, day-of-month 0 and weekday 8, the
// first number past 7, which still means Sunday.
TEST(RoutineSchedule, RefusesBadSchedulesWithTheirSentence) {
  struct Case {
    const char* schedule;
    const char* sentence;
  } cases[] = {
      {"0 9 * *", "Use a 5-field cron schedule: minute hour day-of-month month day-of-week."},
      {"0 9 * * MON", "Invalid day-of-week field \"MON\" in the cron schedule."},
      {"60 * * * *", "The minute field leaves its allowed range (0-59)."},
      {"1,,2 * * * *", "The minute field has an empty value."},
      {"0 9 * * 8", "The day-of-week field leaves its allowed range (0-7, Sunday is 0 or 7)."},
      {"*/0 * * * *", "The minute field cannot step by zero."},
      {"0 24 * * *", "The hour field leaves its allowed range (0-23)."},
      {"0 9 0 * *", "The day-of-month field leaves its allowed range (1-31)."},
      {"0 9 * 1-x *", "Invalid month field \"1-x\" in the cron schedule."},
      {"0 9 * * 1/", "Invalid day-of-week field \"1/\" in the cron schedule."},
      {"0 9 * * 1,,5", "The day-of-week field has an empty value."},
      {"0 9 * * */0", "The day-of-week field cannot step by zero."},
  };
  for (const Case& c : cases) {
    auto parsed = parse_cron_schedule(c.schedule);
    ASSERT_FALSE(parsed) << c.schedule;
    EXPECT_EQ(parsed.error().message, c.sentence) << c.schedule;
  }
}

// The answer is strictly later than `after`: from 08:59:30 the weekday schedule gives 09:00, but
// from exactly 09:00 it gives 09:00 on Wednesday. Without that rule a run that starts on its own
// minute would be due again at once.
TEST(RoutineSchedule, FindsTheNextMinuteTheScheduleNames) {
  UtcClock utc;
  constexpr std::int64_t minute = 60'000;
  constexpr std::int64_t day = 86'400'000;
  // A step from a single value runs on to the field's end: 5/15 means minutes 5, 20, 35 and 50, so
  // 09:05 leads to 09:20. A step of one stays at its value, so 5/1 leads from 09:05 to 10:05. In
  // the weekday field 1/2 takes in Wednesday, one day after this Tuesday, and 7 is Sunday, five
  // days on.
  struct Case {
    const char* schedule;
    std::int64_t after;
    std::int64_t next;
  } cases[] = {
      {"0 9 * * 1-5", kTuesday0900 - 30'000, kTuesday0900},
      {"0 9 * * 1-5", kTuesday0900, kTuesday0900 + day},
      {"*/15 * * * *", kTuesday0900, kTuesday0900 + 15 * minute},
      {"5/15 * * * *", kTuesday0900 + 5 * minute, kTuesday0900 + 20 * minute},
      {"5/1 * * * *", kTuesday0900 + 5 * minute, kTuesday0900 + 65 * minute},
      // Tuesday the 15th: the 15th or any Monday when both day fields are given.
      {"0 9 15 * 1", kTuesday0900, kTuesday0900 + 6 * day},
      {"0 9 15 * *", kTuesday0900 - minute, kTuesday0900},
      {"0 9 * * 7", kTuesday0900, kTuesday0900 + 5 * day},
      {"0 9 * * 1/2", kTuesday0900, kTuesday0900 + day},
      // Fields parted by a pasted no-break, ideographic or em space.
      {"0\xC2\xA0" "9 * * 1-5", kTuesday0900 - 30'000, kTuesday0900},
      {"\xE3\x80\x80*/15\xE2\x80\x83* * * *\xC2\xA0", kTuesday0900, kTuesday0900 + 15 * minute},
  };
  for (const Case& c : cases) {
    auto next = next_run_after(c.schedule, c.after);
    ASSERT_TRUE(next) << c.schedule << ": " << next.error().message;
    EXPECT_EQ(*next, c.next) << c.schedule;
  }
  // 31 February is well formed, so none of the parser's sentences applies. No date matches it, and
  // the search has to end with an error of its own instead of a time.
  auto never = next_run_after("0 0 31 2 *", kTuesday0900);
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().message, "This schedule does not fire within the next year.");
}

// The store and tool tests share this set-up: a temporary data folder, UTC, and a clock that
// starts 30 seconds before 09:00 on a Tuesday. A test moves time by assigning `now`, which is
// declared before `held_clock` because the clock is built from it.
class RoutineStore : public ::testing::Test {
 protected:
  // The test's routines.db store, which every service here is given.
  std::shared_ptr<const RoutinesStore> store = std::make_shared<const RoutinesStore>();
  RoutineServices services() {
    RoutineServices s;
    s.store = store;
    s.time = &held_clock;
    return s;
  }
  test::TempAppDirs dirs;
  UtcClock utc;
  std::int64_t now = kTuesday0900 - 30'000;
  HeldClock held_clock{now};
};

TEST_F(RoutineStore, AnOlderCheckBackTableGainsTheLaterColumnsOnFirstOpen) {
  std::filesystem::create_directories(dirs.data());
  {
    // The inner block closes this connection before the store opens the same file. The row is
    // inserted with the old columns alone, so whatever the later columns hold afterwards comes
    // from the upgrade and not from the INSERT.
    auto old = Db::open(dirs.data() / "routines.db");
    ASSERT_TRUE(old);
    ASSERT_TRUE(old->exec(
        "CREATE TABLE check_backs (id TEXT PRIMARY KEY, companion_id TEXT NOT NULL, conversation_id TEXT NOT NULL, "
        "about TEXT NOT NULL, done_when TEXT NOT NULL, wake TEXT NOT NULL, every_ms INTEGER NOT NULL, next_at INTEGER, "
        "until_at INTEGER NOT NULL, max_checks INTEGER NOT NULL, checks INTEGER NOT NULL DEFAULT 0, unclear INTEGER "
        "NOT NULL DEFAULT 0, last_report TEXT NOT NULL DEFAULT '', last_at INTEGER, state TEXT NOT NULL DEFAULT 'open', "
        "created_at INTEGER NOT NULL, ended_at INTEGER);"
        "INSERT INTO check_backs(id,companion_id,conversation_id,about,done_when,wake,every_ms,until_at,max_checks,"
        "created_at) VALUES ('c1','quon','conv','x','y','z',1,2,3,4);"));
  }
  auto db = store->open();
  ASSERT_TRUE(db) << db.error().message;
  // SQLite refuses to prepare a statement that names an unknown column, so this already fails if
  // one of the five was not added. The checks below then show what an existing row receives: empty
  // texts, a null poll time, an empty JSON list and 0.
  auto st = db->prepare("SELECT call_id, woke, poll_at, seen, learned FROM check_backs WHERE id='c1'");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "");
  EXPECT_EQ(st->text(1), "");
  EXPECT_TRUE(st->is_null(2));
  EXPECT_EQ(st->text(3), "[]");
  EXPECT_EQ(st->int64(4), 0);
  auto index = db->prepare("SELECT 1 FROM sqlite_master WHERE type='index' AND name='check_backs_call'");
  ASSERT_TRUE(index);
  EXPECT_TRUE(*index->step());
}

TEST_F(RoutineStore, TwoStoresOnOneFileEachSetItUpForThemselves) {
  {
    auto db = store->open();
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("DROP TABLE companion_routines; DROP TABLE check_backs;"));
  }
  // The store that set the file up runs the schema again only once the file's schema moved.
  auto again = store->open();
  ASSERT_TRUE(again) << again.error().message;
  // Preparing a query on a table that does not exist fails, so ok() is enough to show that the
  // table is back; no row is needed.
  EXPECT_TRUE(again->prepare("SELECT id FROM companion_routines").ok());
  EXPECT_TRUE(list_routines(*store, "quon"));
  // Another store on the same file owes nothing to the first one's set-up.
  const RoutinesStore second;
  auto fresh = second.open();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->prepare("SELECT id FROM companion_routines").ok());
  EXPECT_TRUE(fresh->prepare("SELECT call_id, learned FROM check_backs").ok());
  auto listed = list_routines(second, "quon");
  ASSERT_TRUE(listed) << listed.error().message;
  EXPECT_TRUE(listed->empty());
  // And one store sets up each data folder it meets.
  test::TempAppDirs other;
  // `other` now provides the app's data folder, so the same store object meets a file it has not
  // set up. A store that remembered no more than "already done" would open an empty database here,
  // and the query below would fail.
  auto elsewhere = store->open();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_TRUE(elsewhere->prepare("SELECT id FROM routine_history").ok());
  EXPECT_TRUE(std::filesystem::exists(other.data() / "routines.db"));
}

TEST_F(RoutineStore, CreateKeepsTheFieldRulesAndTheTriggerAlone) {
  auto bare = create_routine(services(), "quon", "Digest", "Summarise", "", true, std::nullopt);
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message, "Give the routine a cron schedule.");
  auto long_name = create_routine(services(), "quon", std::string(81, 'n'), "p", "0 9 * * *", true, std::nullopt);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().message, "Give the routine a name of at most 80 characters.");

  TriggerRequest webhook;
  webhook.kind = TriggerRequest::Kind::webhook;
  // The name is trimmed before it is measured: 80 letters with two spaces at each end make 84
  // characters, yet the routine is accepted and stored with 80. The schedule may be empty because
  // the webhook starts the routine, and for the same reason there is no next run.
  auto hooked = create_routine(services(), "quon", "  " + std::string(80, 'w') + "  ", " Ping ", "", true, webhook);
  ASSERT_TRUE(hooked) << hooked.error().message;
  EXPECT_EQ(hooked->name, std::string(80, 'w'));
  EXPECT_EQ(hooked->prompt, "Ping");
  EXPECT_FALSE(hooked->next_run_at);
  ASSERT_TRUE(hooked->trigger);
  EXPECT_EQ(hooked->trigger->kind, "webhook");
  const std::string url = hooked->trigger->url.value_or("");
  ASSERT_TRUE(url.starts_with("http://127.0.0.1:47821/quon/")) << url;
  EXPECT_EQ(url.size(), std::string("http://127.0.0.1:47821/quon/").size() + 48);
  EXPECT_TRUE(hooked->id.starts_with("routine-"));
  EXPECT_EQ(hooked->id.size(), 8u + 32u);

  // The trigger can only go when a schedule takes its place.
  RoutineUpdate drop;
  // A default TriggerRequest asks for neither webhook nor poll, which differs from leaving
  // `trigger` unset. Alone it would take away the routine's last way to start, so it is refused.
  // The same update with a schedule passes, and 09:00 is still 30 seconds ahead.
  drop.trigger = TriggerRequest{};
  auto dropped = update_routine(services(), hooked->id, "quon", drop);
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().message, "A routine without a webhook or poll needs a schedule.");
  drop.schedule = "0 9 * * 1-5";
  auto scheduled = update_routine(services(), hooked->id, "quon", drop);
  ASSERT_TRUE(scheduled) << scheduled.error().message;
  EXPECT_FALSE(scheduled->trigger);
  EXPECT_EQ(scheduled->next_run_at, kTuesday0900);

  // The update is empty, so nothing but the owner check has a reason to refuse it: the routine is
  // quon's and kai asks.
  auto other = update_routine(services(), hooked->id, "kai", RoutineUpdate{});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "That routine belongs to another companion.");

  auto loaded = load_routine(*store, "routine-missing");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message, "That routine no longer exists.");
  auto none = list_routines(*store, "nobody");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// A poll trigger saved again keeps what it has seen while it reads the same source; another
// operation or input learns what exists again.
TEST_F(RoutineStore, APollSavedAgainForgetsItsSeenItemsOnlyForAnotherSource) {
  auto poll_of = [](const char* operation, const char* input, std::int64_t minutes) {
    TriggerRequest t;
    t.kind = TriggerRequest::Kind::poll;
    t.connector = "crm";
    t.operation = operation;
    t.input = OrderedJson::parse(input);
    t.every_minutes = minutes;
    return t;
  };
  // Each row is saved over the same first poll: folder inbox, limit 5, five minutes. OrderedJson
  // keeps members in the order written, so the second row passes only if inputs are compared by
  // content and not by their text.
  struct Case {
    const char* what;
    TriggerRequest again;
    bool kept;
  } cases[] = {
      {"another cadence", poll_of("list", R"({"folder":"inbox","limit":5})", 60), true},
      {"the input's members in another order", poll_of("list", R"({"limit":5,"folder":"inbox"})", 5), true},
      {"another operation", poll_of("search", R"({"folder":"inbox","limit":5})", 5), false},
      {"another input", poll_of("list", R"({"folder":"sent","limit":5})", 5), false},
  };
  for (const Case& c : cases) {
    auto r = create_routine(services(), "quon", c.what, "Watch the inbox", "0 9 * * *", true, std::nullopt);
    ASSERT_TRUE(r) << r.error().message;
    auto db = store->open();
    ASSERT_TRUE(db);
    // Storing the trigger directly keeps the host's check of the operation out of this test. The
    // UPDATE then gives the row the state a finished first poll leaves, one seen key and `learned`
    // at 1, which the second save must keep or clear.
    ASSERT_TRUE(store_routine_trigger(*db, r->id, poll_of("list", R"({"folder":"inbox","limit":5})", 5)));
    ASSERT_TRUE(db->run("UPDATE routine_triggers SET seen='[\"m1\"]', learned=1 WHERE routine_id=?1", r->id));
    ASSERT_TRUE(store_routine_trigger(*db, r->id, c.again)) << c.what;
    auto st = db->prepare("SELECT seen, learned FROM routine_triggers WHERE routine_id=?1");
    st->bind(1, r->id);
    ASSERT_TRUE(*st->step()) << c.what;
    // The seen keys and the learned mark have to go together. With the keys cleared and `learned`
    // still 1, the next poll would take whatever already exists for new.
    EXPECT_EQ(st->text(0), c.kept ? "[\"m1\"]" : "[]") << c.what;
    EXPECT_EQ(st->int64(1), c.kept ? 1 : 0) << c.what;
  }
}

TEST_F(RoutineStore, PauseResumeAndUpdatesMoveTheNextRunAsTheyShould) {
  auto made = create_routine(services(), "quon", "Digest", "Summarise", "0 9 * * 1-5", true, std::nullopt);
  ASSERT_TRUE(made) << made.error().message;
  EXPECT_EQ(made->next_run_at, kTuesday0900);
  EXPECT_EQ(write_routine_json(*made).dump().find("\"lastRunAt\":null,\"nextRunAt\":1797325200000,\"lastStatus\":null,"
                                                  "\"lastDetail\":null,\"trigger\":null"),
            write_routine_json(*made).dump().find("\"lastRunAt\""));

  // Renaming keeps the due time even when the clock has moved past it.
  now = kTuesday0900 + 3'600'000;
  // An update that leaves the schedule alone must not recompute the due time. It is 10:00 now, so
  // a fresh computation would give Wednesday 09:00, and the run due at 09:00 today would be lost.
  RoutineUpdate rename;
  rename.name = "Morning digest";
  auto renamed = update_routine(services(), made->id, "quon", rename);
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->next_run_at, kTuesday0900);

  auto paused = set_routine_enabled(services(), made->id, false);
  ASSERT_TRUE(paused);
  EXPECT_FALSE(paused->next_run_at);
  EXPECT_EQ(paused->last_status, "paused");
  // A resume looks forward from now, not at the run it missed.
  auto resumed = set_routine_enabled(services(), made->id, true);
  ASSERT_TRUE(resumed);
  EXPECT_FALSE(resumed->last_status);
  EXPECT_EQ(resumed->next_run_at, kTuesday0900 + 86'400'000);
  // The values above came from the returned object, so the routine is read back to show that the
  // file holds the same.
  auto stored = load_routine(*store, made->id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->name, "Morning digest");
  EXPECT_EQ(stored->next_run_at, kTuesday0900 + 86'400'000);
  EXPECT_TRUE(stored->enabled);

  auto gone = delete_routine(*store, made->id);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->name, "Morning digest");
  EXPECT_FALSE(load_routine(*store, made->id));
}

TEST_F(RoutineStore, TriggerArgumentsAreReadAsTheToolWritesThem) {
  struct Case {
    const char* trigger;
    const char* sentence;  // empty: accepted
  } cases[] = {
      {R"({"kind":"poll","connector":"x","operation":"list","everyMinutes":10})", "everyMinutes must be 1, 5, 15 or 60."},
      {R"({"kind":"Webhook"})", "Unknown trigger kind Webhook. Use schedule, webhook or poll."},
      {R"({"kind":"poll","connector":" ","operation":"list"})", "A poll needs the connector id and the read operation's name."},
      {R"({"kind":"webhook"})", ""},
      {R"({"kind":"schedule"})", ""},
      {R"(null)", ""},
  };
  // null and the kind schedule are accepted because they ask for no webhook or poll. Kinds are
  // matched with their case, so Webhook is unknown; a connector of one space counts as blank; and
  // 10 minutes is not among the four cadences.
  for (const Case& c : cases) {
    const OrderedJson value = OrderedJson::parse(c.trigger);
    auto read = parse_routine_trigger(&value);
    if (*c.sentence == '\0') {
      EXPECT_TRUE(read) << c.trigger;
    } else {
      ASSERT_FALSE(read) << c.trigger;
      EXPECT_EQ(read.error().message, c.sentence);
    }
  }
  const OrderedJson poll = OrderedJson::parse(R"({"kind":"poll","connector":"crm","operation":"list"})");
  auto every = parse_routine_trigger(&poll);
  // The outer result says that the arguments could be read, the inner optional that they name a
  // trigger, so both are tested before use. Without everyMinutes the poll gets 15.
  ASSERT_TRUE(every && *every);
  EXPECT_EQ((*every)->every_minutes, 15);
  // No connected app can be read, so a poll finds no operation to use.
  auto polled = create_routine(services(), "quon", "Leads", "New leads", "", true, **every);
  ASSERT_FALSE(polled);
  EXPECT_EQ(polled.error().message, "crm has no operation named list.");
  EXPECT_TRUE(list_routines(*store, "quon")->empty());
}

// ---- The tool, as the in-turn stage runs it ----

template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  // co_spawn hands its completion a value beside the exception pointer, so the result type must be
  // default-constructible. Wrapping T in an optional meets that for any T the tool returns.
  auto wrapped = [](Task<T> t) -> Task<std::optional<T>> { co_return std::optional<T>(co_await std::move(t)); };
  // get() blocks the test's thread until the task is done and rethrows what it threw. Pointers the
  // task holds, such as the one to the turn's context, therefore stay valid while it runs.
  return std::move(*asio::co_spawn(rt.io(), wrapped(std::move(task)), asio::use_future).get());
}

// The routine tool is reached here by the path a turn takes: its family is added, offered into a
// list and called through run_turn_tool. Tests steer it with `refusal` and `run_now`, and read
// `asks` and `sink` to see which calls reached the person and which announced a change.
class RoutineTool : public RoutineStore {
 protected:
  RoutineTool() {
    RoutineToolServices s;
    s.store = services();
    s.store.host = std::make_shared<ToolRuns>(*this);
    // The test answers the approval. Each ask is kept with its arguments as they stood at that
    // moment, and the answer is `refusal`: an empty optional lets the change go on, while a text
    // stops it and becomes the tool's error.
    approvals.install([this](const tools::ApprovalAsk& ask) -> Task<std::optional<std::string>> {
      asks.push_back(Json::parse(ask.call->arguments.dump()));
      EXPECT_EQ(ask.label, "routine");
      std::optional<std::string> answer = refusal;
      co_return answer;
    });
    s.approvals = &approvals;
    // Installed as the program installs it; its calls reach it through the offered entry.
    EXPECT_TRUE(families.add(routine_tool_family(std::move(s))));
    auto offered = std::make_shared<tools::ToolList>();
    families.offer(*offered, {}, extension::OfferPlace::core);
    context.thread_key = "quon:conversation";
    context.companion_id = "quon";
    context.events = &sink;
    context.tools = offered;
  }

  Json call(const char* arguments) {
    tools::ToolCallInput input;
    input.name = "routine";
    input.arguments = OrderedJson::parse(arguments);
    input.context = &context;
    return Json::parse(run(rt, tools::run_turn_tool(input)).text);
  }

  std::size_t changed_events() {
    std::size_t n = 0;
    // The payload is checked while counting, so a test that asks for the number also learns that
    // each of these events names the companion and nothing else.
    for (const auto& [name, payload] : sink.events)
      if (name == "routine-changed") {
        EXPECT_EQ(payload, Json({{"companionId", "quon"}}));
        ++n;
      }
    return n;
  }

  AsyncRuntime rt{1, 1};
  test::RecordingSink sink;
  extension::ToolFamilies families;
  tools::TurnToolContext context;
  std::vector<Json> asks;
  std::optional<std::string> refusal;
  std::function<Result<Routine>(std::string_view)> run_now;
  tools::ApprovalAsker approvals;

  // Every companion passes and no connector operation exists; a run goes to `run_now` when the test sets it.
  class ToolRuns final : public RoutineHost {
   public:
    explicit ToolRuns(RoutineTool& t) : t_(&t) {}
    Result<void> check_companion(std::string_view) const override { return ok(); }
    Result<void> check_poll_operation(std::string_view, const TriggerRequest& t) const override {
      return fail(fmt::format("{} has no operation named {}.", t.connector, t.operation));
    }
    Result<Routine> run_now(std::string_view id) const override {
      return t_->run_now ? t_->run_now(id) : run_routine_now(RoutineServices{}, id);
    }

   private:
    RoutineTool* t_;
  };
};

TEST_F(RoutineTool, OfferedOnlyInThePersonsOwnChatAndCalls) {
  using extension::TurnSurface;
  struct Case {
    TurnSurface surface;
    bool private_turn;
    bool offered;
  } cases[] = {
      {TurnSurface::desktop_chat, false, true}, {TurnSurface::desktop_chat, true, true},
      {TurnSurface::voice_call, false, true},   {TurnSurface::messaging, false, false},
      {TurnSurface::room, false, false},        {TurnSurface::channel_memory, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.surface));
    tools::ToolList list;
    extension::TurnOffer turn;
    turn.surface = c.surface;
    turn.private_turn = c.private_turn;
    families.offer(list, turn, extension::OfferPlace::core);
    EXPECT_EQ(list.names(), c.offered ? std::vector<std::string>{"routine"} : std::vector<std::string>{});
  }
}

TEST_F(RoutineTool, RefusalsBeforeTheGateNeverAskThePerson) {
  struct Case {
    const char* arguments;
    const char* error;
  } cases[] = {
      {R"({"action":"List"})", "Use action list, create, update, pause, resume, delete or run."},
      {R"({"action":"stop"})", "Use action list, create, update, pause, resume, delete or run."},
      {R"({})", "Use action list, create, update, pause, resume, delete or run."},
      {R"({"action":"pause"})", "Give the routine id or name."},
      {R"({"action":"run","name":"Nope"})", "No routine named \"Nope\" exists for this companion."},
      {R"({"action":"create","name":"D","prompt":"p","schedule":"0 9 * *"})",
       "Use a 5-field cron schedule: minute hour day-of-month month day-of-week."},
  };
  for (const Case& c : cases) EXPECT_EQ(call(c.arguments), Json({{"error", c.error}})) << c.arguments;
  // Blanks around the action are trimmed, although its case is not forgiven, as List shows above.
  // Listing changes nothing, so it too goes through without an ask or an event.
  EXPECT_EQ(call(R"({"action":"  list "})"), Json::parse(R"({"routines":[]})"));
  EXPECT_TRUE(asks.empty());
  EXPECT_EQ(changed_events(), 0u);
}

TEST_F(RoutineTool, ChangesWaitForTheGateAndShowTheRoutineTheyName) {
  Json created = call(R"({"action":"create","name":"Digest","prompt":"Summarise","schedule":"0 9 * * 1-5"})");
  ASSERT_EQ(created.value("ok", false), true) << created.dump();
  EXPECT_EQ(created["note"], "The routine was saved.");
  EXPECT_EQ(created["routine"]["enabled"], true);
  const std::string id = created["routine"]["id"];
  ASSERT_EQ(asks.size(), 1u);
  EXPECT_EQ(changed_events(), 1u);

  Json paused_off = call(R"({"action":"create","name":"Quiet","prompt":"p","schedule":"0 9 * * *","enabled":false,"trigger":{"kind":"webhook"}})");
  EXPECT_EQ(paused_off["routine"]["enabled"], false) << paused_off.dump();
  EXPECT_EQ(paused_off["routine"]["trigger"]["kind"], "webhook");

  // A pause by name shows the id and the schedule on the card.
  Json paused = call(R"({"action":"pause","name":"Digest"})");
  ASSERT_EQ(paused.value("ok", false), true) << paused.dump();
  EXPECT_EQ(paused["routine"]["lastStatus"], "paused");
  // The call gave no more than a name. The id and the schedule are added before the person is
  // asked, so the card shows which routine would be paused.
  EXPECT_EQ(asks.back(), Json({{"action", "pause"}, {"name", "Digest"}, {"id", id}, {"schedule", "0 9 * * 1-5"}}));

  // An update without a trigger keeps it; a null trigger removes it.
  Json kept = call(R"({"action":"update","name":"Quiet","prompt":"q"})");
  EXPECT_EQ(kept["routine"]["trigger"]["kind"], "webhook") << kept.dump();
  // The webhook may go because Quiet also has the schedule 0 9 * * *; a routine with neither would
  // be refused.
  Json removed = call(R"({"action":"update","name":"Quiet","trigger":null})");
  EXPECT_TRUE(removed["routine"]["trigger"].is_null()) << removed.dump();

  // A refused approval changes nothing.
  refusal = "The person declined.";
  EXPECT_EQ(call(R"({"action":"delete","name":"Digest"})"), Json({{"error", "The person declined."}}));
  refusal.reset();
  Json listed = call(R"({"action":"list"})");
  ASSERT_EQ(listed["routines"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["routines"][0]["name"], "Digest");
  EXPECT_FALSE(listed["routines"][0].contains("prompt"));

  // A run asks too, and emits nothing of its own.
  const std::size_t before = changed_events();
  const std::size_t asked = asks.size();
  Json ran = call(R"({"action":"run","name":"Digest"})");
  EXPECT_EQ(asks.size(), asked + 1);
  // `run_now` is not set in this test, so ToolRuns passes the call to run_routine_now with default
  // services, and its refusal comes back as the tool's error.
  EXPECT_EQ(ran, Json({{"error", "Routine runs cannot start in this version of Quonvelli. No action was taken."}}));
  EXPECT_EQ(changed_events(), before);

  // A thread key without the conversation ending is the owner whole.
  context.thread_key = "quon:channel:x";
  // The context's companion is still quon, so the empty list shows that the owner is taken from
  // the thread key.
  EXPECT_EQ(call(R"({"action":"list"})"), Json::parse(R"({"routines":[]})"));
}

TEST_F(RoutineTool, TheModelNeverSeesAWebhookAddressAndARunStartsThroughTheRunner) {
  const std::string text =
      call(R"({"action":"create","name":"Hook","prompt":"Handle it","schedule":"","trigger":{"kind":"webhook"}})")
          .dump();
  const Json created = Json::parse(text);
  ASSERT_EQ(created.value("ok", false), true) << text;
  EXPECT_EQ(created["routine"]["trigger"]["kind"], "webhook");
  EXPECT_TRUE(created["routine"]["trigger"]["url"].is_null());
  const std::string id = created["routine"]["id"];
  // The person's view keeps the address; the token appears nowhere in what the model got.
  const std::string url = *load_routine(*store, id)->trigger->url;
  // The token is what follows the last slash of the stored address. Its length is asserted first,
  // so that the searches below look for the real token and not for an empty or cut text.
  const std::string token = url.substr(url.rfind('/') + 1);
  ASSERT_EQ(token.size(), 48u);
  EXPECT_EQ(text.find(token), std::string::npos);
  const std::string updated = call(R"({"action":"update","name":"Hook","prompt":"Handle it well"})").dump();
  EXPECT_EQ(updated.find(token), std::string::npos) << updated;
  EXPECT_EQ(call(R"({"action":"list"})").dump().find(token), std::string::npos);

  std::vector<std::string> ran;
  // This runner returns the stored routine with its address still inside, so the last check shows
  // that the tool removes it from a run's answer too. Nothing is written to the store here;
  // "queued" reaches the model from the returned object.
  run_now = [&](std::string_view routine_id) -> Result<Routine> {
    ran.emplace_back(routine_id);
    Routine r = *load_routine(*store, routine_id);
    r.last_status = "queued";
    return r;
  };
  const std::string started = call(R"({"action":"run","name":"Hook"})").dump();
  EXPECT_EQ(ran, std::vector<std::string>{id});
  const Json run = Json::parse(started);
  EXPECT_EQ(run["note"], "The routine was started now. Its result will arrive in the companion's conversation.");
  EXPECT_EQ(run["routine"]["lastStatus"], "queued");
  EXPECT_EQ(started.find(token), std::string::npos);
}

TEST(RoutineDefinition, IsTheToolTheModelsSee) {
  const OrderedJson d = *routine_definition();
  EXPECT_EQ(d["name"], "routine");
  const std::string trigger = d["input_schema"]["properties"]["trigger"]["description"];
  std::size_t chars = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so leaving them out counts characters and not
  // bytes: a three-byte dash adds one. The total therefore changes with an edit that alters the
  // description's length.
  for (unsigned char c : trigger) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 538u);
  std::vector<std::string> keys;
  for (auto& [key, value] : d["input_schema"]["properties"].items()) keys.push_back(key);
  // OrderedJson keeps members as they were added, so this fixes the order of the properties as
  // well as their names.
  EXPECT_EQ(keys, (std::vector<std::string>{"action", "id", "name", "prompt", "schedule", "enabled", "trigger"}));
  EXPECT_EQ(d["input_schema"]["required"], OrderedJson::array({"action"}));
}

}  // namespace
}  // namespace qv::routines
