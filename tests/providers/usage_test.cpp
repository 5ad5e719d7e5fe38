// Usage receipts and monthly limits in usage.db.

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>

#include "app/core/paths.h"
#include "app/providers/usage.h"
#include "tests/providers/helpers.h"
#include "tests/support/sync_counting_vfs.h"
#include "tests/support/temp_dir.h"

namespace qv::providers {
namespace {

// Counts input tokens only, as one round, so a test can work out totals from a single number;
// output, fallback and the event sink keep their defaults until a test sets them.
TokenUsage receipt(std::string run, std::string companion, std::uint64_t tokens, std::uint64_t at) {
  TokenUsage u;
  u.run_id = std::move(run);
  u.companion = std::move(companion);
  // Built from u.companion because the parameter has just been moved from; "c1" gives
  // "c1:conversation".
  u.thread = u.companion + ":conversation";
  u.provider = "openai";
  u.model = "gpt-5.5";
  u.input = tokens;
  u.rounds = 1;
  u.at = at;
  return u;
}

// The assertions return from this helper only, so a failure here marks the test as failed but the
// calling test still runs on.
void set_limit(std::string_view companion, std::int64_t monthly, std::int64_t pct = 10) {
  auto db = open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(db->run("INSERT OR REPLACE INTO limits (companion, monthly_tokens, reply_pct) VALUES (?1, ?2, ?3)",
                      companion, monthly, pct));
}

class Usage : public ::testing::Test {
 protected:
  // Declared before the store, so the folders and the time zone are in place when it is built and
  // outlive it when the fixture is torn down.
  test::TempAppDirs dirs;
  test::ScopedEnv tz{"TZ", "America/Sao_Paulo"};
  UsageStore store;
  // The tz member has changed TZ by now; tzset makes the C library take it up before a test asks
  // for local time.
  void SetUp() override { tzset(); }
  void TearDown() override { tzset(); }
};

// A turn writes its receipt before its answer goes out, so the commit waits for no disk sync.
TEST_F(Usage, AReceiptCommitWaitsForNoDiskSync) {
  // Has to exist before the store opens its connection, which is why this test uses a store of its
  // own and not the fixture's.
  test::SyncCounter syncs;
  UsageStore counted;  // its connection opens through the counting file system
  auto first = receipt("run-a", "quon", 10, now_unix_secs());
  counted.record_reply_receipt(first);  // creates the file and its journal
  // Setting up the file may sync; dropping that count leaves only the second commit to be
  // measured.
  syncs.reset();
  auto second = receipt("run-b", "quon", 20, now_unix_secs());
  counted.record_reply_receipt(second);
  EXPECT_EQ(syncs.count(), 0);
  auto db = open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  // Read over a second connection, so both receipts are seen as committed. The inner query orders
  // the rows before they are joined into one string.
  auto st = db->prepare("SELECT group_concat(run_id || '=' || input, ',') FROM (SELECT * FROM replies ORDER BY run_id)");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "run-a=10,run-b=20");
}

TEST_F(Usage, SchemaJournalAndDefaults) {
  auto db = open_usage_db();
  ASSERT_TRUE(db) << db.error().message;
  auto st = db->prepare("PRAGMA journal_mode");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "wal");
  // Nothing has been recorded yet, so the tables must come from opening the database.
  for (auto table : {"replies", "limits", "windows"}) {
    auto t = db->prepare("SELECT count(*) FROM sqlite_master WHERE name = ?1");
    t->bind(1, table);
    ASSERT_TRUE(*t->step());
    EXPECT_EQ(t->int64(0), 1) << table;
  }
  // A companion without a row in limits still gets an answer: a monthly limit of 0, which means
  // unlimited, and a reply share of 10 percent.
  auto l = store.companion_limits("nobody");
  ASSERT_TRUE(l);
  EXPECT_EQ(l->monthly_tokens, 0u);
  EXPECT_EQ(l->reply_pct, 10u);
  EXPECT_TRUE(l->fallback_provider.empty() && l->fallback_model.empty());
  EXPECT_TRUE(std::holds_alternative<NoLimitReached>(store.check_monthly_limit("nobody")));
}

TEST_F(Usage, ReceiptsAccumulatePerRunAndTellTheWindows) {
  test::RecordedEventSink sink;
  auto first = receipt("run-1", "c1", 100, now_unix_secs());
  first.events = &sink;
  first.fallback = true;
  // Storing marks the receipt object itself as recorded, and that mark makes the repeated call
  // below do nothing: the input ends at 150, not 250.
  store.record_reply_receipt(first);
  EXPECT_TRUE(first.recorded);
  store.record_reply_receipt(first);  // a second release stores nothing more
  auto second = receipt("run-1", "c1", 50, now_unix_secs() + 5);
  second.provider = "anthropic";
  second.output = 7;
  store.record_reply_receipt(second);

  auto db = open_usage_db();
  auto st = db->prepare("SELECT input, output, rounds, fallback, provider, at FROM replies WHERE run_id = 'run-1'");
  ASSERT_TRUE(*st->step());
  // Both receipts share a run id and merge into one row: input 100 + 50, output 0 + 7, rounds 1 +
  // 1. The provider is the latest one.
  EXPECT_EQ(st->int64(0), 150);
  EXPECT_EQ(st->int64(1), 7);
  EXPECT_EQ(st->int64(2), 2);
  // Once set, the fallback mark stays, though the second receipt did not fall back.
  EXPECT_EQ(st->int64(3), 1);
  EXPECT_EQ(st->text(4), "anthropic");
  // The row keeps the time of the first receipt, although the second is 5 seconds later.
  EXPECT_EQ(static_cast<std::uint64_t>(st->int64(5)), first.at);
  EXPECT_FALSE(*st->step());

  // Only the first receipt has a sink and its repeat is ignored, hence one event, with that
  // receipt's own 100 tokens and not the row's 150.
  auto events = sink.named("chat-receipt");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].payload["runId"], "run-1");
  EXPECT_EQ(events[0].payload["tokens"]["input"], 100);
  EXPECT_EQ(events[0].payload["fallback"], true);
  EXPECT_FALSE(events[0].payload.contains("thread"));
}

TEST_F(Usage, ATurnWithoutRepliesLeavesNothing) {
  test::RecordedEventSink sink;
  auto u = receipt("run-0", "c1", 0, now_unix_secs());
  // Zero rounds means no reply came, and then neither a row nor an event may appear.
  u.rounds = 0;
  u.events = &sink;
  store.record_reply_receipt(u);
  auto db = open_usage_db();
  auto st = db->prepare("SELECT count(*) FROM replies");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0);
  EXPECT_TRUE(sink.events().empty());
}

TEST_F(Usage, NearAndOverTheMonthlyLimit) {
  set_limit("c1", 1000);
  test::RecordedEventSink sink;
  auto u = receipt("r1", "c1", 850, now_unix_secs());
  u.events = &sink;
  store.record_reply_receipt(u);
  auto near = sink.named("usage-near-limit");
  ASSERT_EQ(near.size(), 1u);
  EXPECT_EQ(near[0].payload["companion"], "c1");
  EXPECT_DOUBLE_EQ(near[0].payload["share"].get<double>(), 0.85);
  // The share is worked out again from the stored rows: 850 / 1000 = 0.85, the same as in the
  // event.
  auto check = store.check_monthly_limit("c1");
  ASSERT_TRUE(std::holds_alternative<NearLimit>(check));
  EXPECT_DOUBLE_EQ(std::get<NearLimit>(check).share, 0.85);

  // Brings the sum to 850 + 150 = 1000. Reaching the limit exactly already counts as used up.
  auto more = receipt("r2", "c1", 150, now_unix_secs());
  store.record_reply_receipt(more);
  auto over = store.check_monthly_limit("c1");
  ASSERT_TRUE(std::holds_alternative<Error>(over));
  EXPECT_EQ(std::get<Error>(over).message,
            "This companion used its monthly limit (1 000 of 1 000 tokens). Raise the limit in Control, or wait for the "
            "month to turn.");
}

TEST_F(Usage, LastMonthDoesNotCount) {
  set_limit("c1", 1000);
  std::uint64_t start = month_start_secs();
  ASSERT_GT(start, 0u);
  std::time_t t = static_cast<std::time_t>(start);
  std::tm local{};
  // Read back in the fixture's zone: a month start taken at UTC midnight would not be midnight on
  // the first here.
  localtime_r(&t, &local);
  EXPECT_EQ(local.tm_mday, 1);
  EXPECT_EQ(local.tm_hour, 0);
  EXPECT_EQ(local.tm_min, 0);
  auto old = receipt("old", "c1", 5000, start - 60);  // 23:59 on the last day of last month
  // Five times the limit, so counting it by mistake would turn the check into an Error.
  store.record_reply_receipt(old);
  EXPECT_TRUE(std::holds_alternative<NoLimitReached>(store.check_monthly_limit("c1")));
  // Stamped with the very first second of the month, which belongs to it: 900 of 1000 is near the
  // limit, while 5900 would be over.
  auto now = receipt("now", "c1", 900, start);
  store.record_reply_receipt(now);
  EXPECT_TRUE(std::holds_alternative<NearLimit>(store.check_monthly_limit("c1")));
}

TEST_F(Usage, OldCompanionKeysAreRepairedOnOpen) {
  {
    // The inner scope closes this connection, so the next open finds the old keys already in the
    // file and repairs them.
    auto db = open_usage_db();
    ASSERT_TRUE(db->run(
        "INSERT INTO replies (run_id, companion, thread, provider, model, input, cache_read, cache_write, output, rounds, "
        "duration_ms, at) VALUES ('a', 'c9:conversation#x1', 't', 'p', 'm', 1, 0, 0, 0, 1, 0, 1), "
        "('b', ':conversation#x2', 't', 'p', 'm', 1, 0, 0, 0, 1, 0, 1)"));
  }
  auto db = open_usage_db();
  auto st = db->prepare("SELECT companion FROM replies ORDER BY run_id");
  ASSERT_TRUE(*st->step());
  // The key is cut at ":conversation". The second key has nothing before that mark, and stays
  // whole instead of becoming empty.
  EXPECT_EQ(st->text(0), "c9");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), ":conversation#x2");
}

TEST_F(Usage, StoreFailureIsLoggedNotRaised) {
  std::filesystem::create_directories(dirs.data());
  std::filesystem::create_directories(dirs.data() / "usage.db");  // a folder where the file should be
  auto u = receipt("r", "c", 1, 1);
  store.record_reply_receipt(u);
  std::ifstream in(dirs.local() / "quonvelli.log");
  std::string log((std::istreambuf_iterator<char>(in)), {});
  // Only the fixed start of the line is compared; the text after the colon is left open.
  EXPECT_NE(log.find("usage could not record the receipt: "), std::string::npos);
}

TEST(UsageFormat, GroupedNumbersAndBudget) {
  EXPECT_EQ(format_grouped(0), "0");
  EXPECT_EQ(format_grouped(999), "999");
  EXPECT_EQ(format_grouped(1000), "1 000");
  EXPECT_EQ(format_grouped(1234567), "1 234 567");
  // Without a monthly limit there is no reply budget, whatever the percentage.
  EXPECT_EQ(reply_budget_of(Limits{0, 10, "", ""}), std::nullopt);
  // The percentage is held between 1 and 100: 0 counts as 1, giving 10 of 1000, and 250 counts as
  // 100, giving all 1000.
  EXPECT_EQ(reply_budget_of(Limits{1000, 0, "", ""}), 10u);
  EXPECT_EQ(reply_budget_of(Limits{1000, 250, "", ""}), 1000u);
  EXPECT_EQ(reply_budget_of(Limits{1000, 10, "", ""}), 100u);
}

}  // namespace
}  // namespace qv::providers
