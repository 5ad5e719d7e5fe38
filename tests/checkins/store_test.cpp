// The check-in store in a temporary data folder: the insert rule, titles from replies, state
// moves of notes on show and the batch signals.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/checkins/store.h"
#include "tests/support/temp_dir.h"

namespace qv::checkins {
namespace {

settings::Policy policy_for(std::string companion) {
  settings::Policy p;
  p.enabled = true;
  p.companion_id = std::move(companion);
  return p;
}

// Requests are addressed to ada and are not private; tests that need something else change the
// fields afterwards.
CheckinRequest request(std::string source, std::string source_id, std::string title) {
  return {"ada", std::move(source), std::move(source_id), std::move(title), "conv-1", 1'000, false};
}

struct Row {
  std::string title, status;
};

std::vector<Row> rows(Db& db) {
  auto st = db.prepare("SELECT title,status FROM checkins ORDER BY id");
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  EXPECT_TRUE(st);
  std::vector<Row> out;
  while (st->step().value_or(false)) out.push_back({st->text(0), st->text(1)});
  return out;
}

// A missing row gives an empty string, which later serves to show that a note was deleted rather
// than moved.
std::string status_of(Db& db, std::int64_t id) {
  auto st = db.prepare("SELECT status FROM checkins WHERE id=?1");
  st->bind(1, id);
  return st->step().value_or(false) ? st->text(0) : "";
}

// Tells three cases apart: a recorded reaction, a batch without one (no value) and a batch that
// has no row at all ("(no signal)").
std::optional<std::string> outcome_of(Db& db, std::int64_t shown_at) {
  auto st = db.prepare("SELECT outcome FROM checkin_signals WHERE shown_at=?1");
  st->bind(1, shown_at);
  return st->step().value_or(false) ? st->opt_text(0) : std::optional<std::string>("(no signal)");
}

// Inserts a note and shows it in the batch `batch_at`; its id.
std::int64_t shown_note(Db& db, const std::string& source_id, std::int64_t batch_at) {
  auto added = insert_checkin(db, policy_for("ada"), request("task_finished", source_id, "A task finished today"), 1);
  EXPECT_TRUE(added && *added);
  // The id is read before show_batch runs, since that call writes a signal row of its own and
  // could change the last inserted id.
  const std::int64_t id = db.last_insert_rowid();
  const std::vector<std::int64_t> ids{id};
  // The time identifies the batch: calls with the same `batch_at` put their notes into one batch
  // with one signal.
  EXPECT_TRUE(show_batch(db, "ada", batch_at, ids));
  return id;
}

TEST(CheckinStore, InsertRuleDropsWhatMustNotBeShown) {
  test::TempAppDirs dirs;
  struct Case {
    const char* name;
    settings::Policy policy;
    CheckinRequest request;
    bool inserted;
    const char* stored_title;  // null: nothing stored
  };
  settings::Policy off = policy_for("ada");
  off.enabled = false;
  settings::Policy muted = policy_for("ada");
  muted.muted = {"task_failed"};
  // The odd capitals check that the search for secret words ignores letter case.
  CheckinRequest secret = request("task_finished", "s1", "Your PassWord is hunter2");
  CheckinRequest priv = request("task_finished", "p1", "A private conversation");
  priv.is_private = true;
  std::string long_title;
  // 200 characters but 400 bytes in UTF-8. The limit counts characters, so a cut by bytes would
  // keep too few of them or split one in half.
  for (int i = 0; i < 200; ++i) long_title += "é";
  // Each rejected row breaks one rule and is otherwise acceptable, and the source ids all differ,
  // so no row can be dropped as a repeat of another.
  const Case cases[] = {
      {"private", policy_for("ada"), priv, false, nullptr},
      {"disabled", off, request("task_finished", "d1", "Checked in"), false, nullptr},
      {"other companion", policy_for("bob"), request("task_finished", "o1", "Checked in"), false, nullptr},
      {"muted source", muted, request("task_failed", "m1", "A task failed"), false, nullptr},
      {"blank title", policy_for("ada"), request("task_finished", "b1", "  \n\n \t "), false, nullptr},
      {"secret title", policy_for("ada"), secret, false, nullptr},
      {"spaces collapse", policy_for("ada"), request("task_finished", "c1", "  The   report\n\n is   ready "), true,
       "The report is ready"},
      {"cut to 160 characters", policy_for("ada"), request("reply_ready", "l1", long_title), true, nullptr},
  };
  for (const Case& c : cases) {
    auto db = CheckinsStore().open();
    ASSERT_TRUE(db) << db.error().message;
    // All cases share one folder and accepted notes stay in it, so each is judged by how the count
    // changes.
    const auto before = rows(*db).size();
    auto added = insert_checkin(*db, c.policy, c.request, 5);
    // A dropped note is a successful result holding false, not an error.
    ASSERT_TRUE(added) << c.name << ": " << added.error().message;
    EXPECT_EQ(*added, c.inserted) << c.name;
    auto after = rows(*db);
    EXPECT_EQ(after.size(), before + (c.inserted ? 1 : 0)) << c.name;
    if (c.stored_title) {
      EXPECT_EQ(after.back().title, c.stored_title) << c.name;
    }
    if (c.inserted) {
      EXPECT_EQ(after.back().status, "pending") << c.name;
    }
  }
  auto db = CheckinsStore().open();
  std::string expected;
  for (int i = 0; i < 160; ++i) expected += "é";
  // The long title was the last case accepted, so it is the newest row: 160 of the 200 letters are
  // left.
  EXPECT_EQ(rows(*db).back().title, expected);
}

TEST(CheckinStore, SameEventOnceAndUnknownSourcesRefused) {
  test::TempAppDirs dirs;
  auto db = CheckinsStore().open();
  ASSERT_TRUE(db) << db.error().message;
  EXPECT_EQ(insert_checkin(*db, policy_for("ada"), request("reply_ready", "conv-1:10", "Reply is ready"), 1).value(),
            true);
  // The source and source id match the first note, so the new title neither adds a row nor matters
  // to the result.
  EXPECT_EQ(insert_checkin(*db, policy_for("ada"), request("reply_ready", "conv-1:10", "Reply again"), 2).value(),
            false);
  EXPECT_EQ(rows(*db).size(), 1u);

  // Names must match exactly, including case. An unknown source is an error, unlike the rules
  // above that quietly drop a note.
  auto unknown = insert_checkin(*db, policy_for("ada"), request("Reply_Ready", "x", "Something"), 1);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown check-in source: Reply_Ready");
  EXPECT_EQ(rows(*db).size(), 1u);
  EXPECT_EQ(checkin_sources().size(), 9u);
  // The same source id is used with each source, since the id identifies an event only together
  // with its source.
  for (auto s : checkin_sources())
    EXPECT_TRUE(insert_checkin(*db, policy_for("ada"), request(std::string(s), "any", "Every source is accepted"), 1))
        << s;
}

TEST(CheckinStore, TitleFromReplyTakesTheFirstSentenceLikeLine) {
  struct Case {
    const char* name;
    std::optional<std::string> reply;
    const char* title;
  };
  const Case cases[] = {
      {"no text", std::nullopt, "the question"},
      {"code fence first", "```\nlet x = \"a long code line here\";\n```\nDone: the report is ready for review.",
       "Done: the report is ready for review"},
      {"heading, table, short line",
       "## **Plan**\n| col | another column |\nShort one.\nI rewrote the parser. Tests pass now.",
       "I rewrote the parser. Tests pass now"},
      {"credential gives the fallback",
       "Here is the api key you asked for. Keep it safe.\nThe second line is a clean sentence.", "the question"},
      {"markers and emphasis go", "> - **The _build_ passes** on every machine now! Enjoy it.",
       "The build passes on every machine now"},
      {"crlf and no mark", "\r\n   Everything went fine overall\r\n", "Everything went fine overall"},
      {"only short lines", "Ok.\nYes!\n", "the question"},
      {"mark not followed by space", "See the file at https://example.com/x.y for the details",
       "See the file at https://example.com/x.y for the details"},
      {"mark followed by a no-break space", "The whole report is finished now.\u00a0Next I will rest.",
       "The whole report is finished now"},
  };
  for (const Case& c : cases) EXPECT_EQ(checkin_text_from_reply(c.reply, "the question"), c.title) << c.name;
}

TEST(CheckinStore, OnlyNotesOnShowMove) {
  test::TempAppDirs dirs;
  auto db = CheckinsStore().open();
  ASSERT_TRUE(db) << db.error().message;
  ASSERT_TRUE(insert_checkin(*db, policy_for("ada"), request("task_finished", "t1", "A pending note here"), 1).value());
  const std::int64_t pending = db->last_insert_rowid();
  // A note that was never shown cannot be opened. The call succeeds but returns no batch, and the
  // status stays as it was.
  auto moved = move_shown_checkin(*db, "ada", pending, "opened", std::nullopt);
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved->has_value());
  EXPECT_EQ(status_of(*db, pending), "pending");

  const std::int64_t shown = shown_note(*db, "t2", 5'000);
  // The note is on show, but for ada, so a move in bob's name finds nothing.
  EXPECT_FALSE(move_shown_checkin(*db, "bob", shown, "opened", std::nullopt)->has_value());
  // The last argument is the time the note becomes due again.
  auto snoozed = move_shown_checkin(*db, "ada", shown, "snoozed", 99'000);
  ASSERT_TRUE(snoozed && snoozed->has_value());
  // A successful move returns the time of the batch the note was shown in, which the caller needs
  // to record the reaction to that batch.
  EXPECT_EQ(**snoozed, 5'000);
  EXPECT_EQ(status_of(*db, shown), "snoozed");
  auto due = list_checkins(*db, "ada", 98'999, CheckinList::due);
  ASSERT_TRUE(due);
  ASSERT_EQ(due->size(), 1u);  // the pending one; the snoozed one is due from 99,000
  EXPECT_EQ(due->front().id, pending);
  // The due time itself is included: at 99,000 the snoozed note is back in the list.
  EXPECT_EQ(list_checkins(*db, "ada", 99'000, CheckinList::due)->size(), 2u);
}

TEST(CheckinStore, BatchSignalsKeepTheReactionRules) {
  test::TempAppDirs dirs;
  auto db = CheckinsStore().open();
  ASSERT_TRUE(db) << db.error().message;
  // Two notes of one batch: dismissing one, then opening the other, makes the batch opened.
  const std::int64_t a = shown_note(*db, "a", 100);
  const std::int64_t b = shown_note(*db, "b", 100);
  EXPECT_EQ(newest_shown_batch(*db, "ada").value(), 100);
  // The batch time returned by the move goes straight into the signal. The inner dereference
  // relies on the note being on show, as otherwise there is no batch to pass on.
  ASSERT_TRUE(mark_batch_dismissed(*db, "ada", *move_shown_checkin(*db, "ada", a, "dismissed", {}).value()));
  EXPECT_EQ(outcome_of(*db, 100), "dismissed");
  // Opening outranks an earlier dismissal in the same batch, and the next pair shows that a later
  // dismissal does not take it back.
  ASSERT_TRUE(mark_batch_opened(*db, "ada", *move_shown_checkin(*db, "ada", b, "opened", {}).value()));
  EXPECT_EQ(outcome_of(*db, 100), "opened");
  // Opened first, dismissed after: stays opened.
  const std::int64_t c = shown_note(*db, "c", 200);
  const std::int64_t d = shown_note(*db, "d", 200);
  ASSERT_TRUE(mark_batch_opened(*db, "ada", *move_shown_checkin(*db, "ada", c, "opened", {}).value()));
  ASSERT_TRUE(mark_batch_dismissed(*db, "ada", *move_shown_checkin(*db, "ada", d, "dismissed", {}).value()));
  EXPECT_EQ(outcome_of(*db, 200), "opened");
  // All four notes have left the shown state, so no batch counts as shown, although both signals
  // are still stored.
  EXPECT_FALSE(newest_shown_batch(*db, "ada").value().has_value());
  EXPECT_EQ(checkin_conversation(*db, c).value(), "conv-1");
  // An unknown id is a successful result without a value.
  EXPECT_FALSE(checkin_conversation(*db, 999).value().has_value());
}

TEST(CheckinStore, SignalStatsCountTodayAndDismissedRuns) {
  test::TempAppDirs dirs;
  auto db = CheckinsStore().open();
  ASSERT_TRUE(db) << db.error().message;
  auto none = checkin_signal_stats(*db, "ada", 0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->last_shown_at);
  EXPECT_EQ(none->shown_today, 0u);
  // Oldest to newest: opened, dismissed, (no reaction), dismissed.
  const std::int64_t times[] = {100, 200, 300, 400};
  const char* outcomes[] = {"opened", "dismissed", nullptr, "dismissed"};
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(show_batch(*db, "ada", times[i], {}));
    if (outcomes[i]) {
      // The batches hold no notes whose moves could set a reaction, so the outcome is written
      // directly.
      ASSERT_TRUE(db->run("UPDATE checkin_signals SET outcome=?2 WHERE shown_at=?1", times[i], outcomes[i]));
    }
  }
  // Newer than any of ada's batches, so it would show up in her last time and her count if the
  // companions were mixed.
  ASSERT_TRUE(show_batch(*db, "bob", 500, {}));
  auto stats = checkin_signal_stats(*db, "ada", 250);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->last_shown_at, 400);
  EXPECT_EQ(stats->shown_today, 2u);
  EXPECT_EQ(stats->dismissed_in_a_row, 2u);
}

TEST(CheckinStore, KeepsTheFiftyNewestSignalsAndExpiresStaleNotes) {
  test::TempAppDirs dirs;
  auto db = CheckinsStore().open();
  ASSERT_TRUE(db) << db.error().message;
  // Batches at 10, 20 and so on up to 550. Keeping 50 removes the five oldest, 10 to 50, so 60 is
  // the oldest one left and still has a row without a reaction.
  for (int i = 1; i <= 55; ++i) ASSERT_TRUE(show_batch(*db, "ada", i * 10, {}));
  auto stats = checkin_signal_stats(*db, "ada", 0);
  EXPECT_EQ(stats->shown_today, 50u);
  EXPECT_EQ(stats->last_shown_at, 550);
  EXPECT_EQ(outcome_of(*db, 50), "(no signal)");
  EXPECT_EQ(outcome_of(*db, 60), std::nullopt);

  settings::Policy bob = policy_for("bob");
  CheckinRequest other = request("task_failed", "f1", "A task failed overnight");
  other.companion_id = "bob";
  // This note is due and inserted at 0 and the next one at 1. At kExpiryMs the first is exactly at
  // the limit and expires, while the second is one millisecond short and stays pending.
  other.due_at = 0;
  ASSERT_TRUE(insert_checkin(*db, bob, other, 0).value());
  const std::int64_t stale = db->last_insert_rowid();
  CheckinRequest fresh = request("task_failed", "f2", "Another task failed");
  fresh.due_at = 1;
  ASSERT_TRUE(insert_checkin(*db, policy_for("ada"), fresh, 1).value());
  const std::int64_t young = db->last_insert_rowid();
  ASSERT_TRUE(expire_stale_checkins(*db, kExpiryMs));
  EXPECT_EQ(status_of(*db, stale), "expired");
  EXPECT_EQ(status_of(*db, young), "pending");

  ASSERT_TRUE(dismiss_source(*db, "ada", "task_failed"));
  EXPECT_EQ(status_of(*db, young), "dismissed");
  // Both ada's signals and her notes are deleted, so the status of her note reads as empty. Bob's
  // expired note on the same file is left alone.
  forget_companion_checkins(CheckinsStore(), "ada");
  EXPECT_EQ(checkin_signal_stats(*db, "ada", 0)->last_shown_at, std::nullopt);
  EXPECT_EQ(status_of(*db, young), "");
  EXPECT_EQ(status_of(*db, stale), "expired");
}

TEST(CheckinStore, TwoStoresOnOneFileEachSetItUpForThemselves) {
  test::TempAppDirs dirs;
  const CheckinsStore first;
  {
    auto db = first.open();
    ASSERT_TRUE(db) << db.error().message;
    // Dropping the table changes the file's schema behind the store's back. The block then closes
    // this connection before the store opens the file again.
    ASSERT_TRUE(db->exec("DROP TABLE checkins"));
  }
  // The store that set the file up runs the schema again only once the file's schema moved.
  auto again = first.open();
  ASSERT_TRUE(again) << again.error().message;
  // Preparing a query on a missing table fails, so a successful prepare is enough to show that the
  // table is back.
  EXPECT_TRUE(again->prepare("SELECT id FROM checkins").ok());
  // Another store on the same file owes nothing to the first one's set-up.
  const CheckinsStore second;
  auto fresh = second.open();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_TRUE(fresh->prepare("SELECT id FROM checkins").ok());
  // And one store sets up each data folder it meets.
  test::TempAppDirs other;
  // The store takes the data folder in force at each open, so the same object now works on a
  // different file and must create the tables there, whatever it has already done for the first
  // folder.
  auto elsewhere = first.open();
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_TRUE(elsewhere->prepare("SELECT id FROM checkin_signals").ok());
  EXPECT_TRUE(std::filesystem::exists(other.data() / "checkins.db"));
}

}  // namespace
}  // namespace qv::checkins
