// The start-up repairs on a real companions.db: running exchanges and group runs become
// interrupted, and each cut-off run gets exactly one closing message however many starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/companions/groups.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "app/companions/repairs.h"
#include "tests/support/temp_dir.h"

namespace qv::companions {
namespace {

// Release takes the connection out of the loan, so the caller owns it and it closes with the
// returned Db. Call this only once the temporary folders are in place, since the open also creates
// or upgrades the schema.
Db open_db() {
  auto db = companions::CompanionsStore().lend();
  EXPECT_TRUE(db.ok()) << db.error().message;
  return std::move(*db).release();
}

// Returns the first column of the first row as text, with the id bound to ?1. A query that finds
// no row fails the test, so numbers are cast to text in the SQL by the callers.
std::string one_text(Db& db, std::string_view sql, std::string_view id) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok());
  st->bind(1, id);
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->text(0);
}

std::int64_t count(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok());
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row);
  return st->int64(0);
}

// Returns void because ASSERT needs that. A failed insert leaves only this helper, and the test
// that called it goes on.
void add_exchange(Db& db, std::string_view id, std::string_view status) {
  ASSERT_TRUE(db.run("INSERT INTO exchanges (id, origin_id, target_id, origin_provider, prompt, status, created_at) "
                     "VALUES (?1, 'quon', 'nova', 'quon', 'hello', ?2, 1)",
                     id, status)
                  .ok());
}

void add_run(Db& db, std::string_view id, std::string_view group, std::string_view status) {
  // Both timestamps are 10, far from the clock values used later, so a row the repair touched can
  // be told from one it left alone.
  ASSERT_TRUE(db.run("INSERT INTO companion_group_runs (id, group_id, prompt, status, created_at, updated_at) "
                     "VALUES (?1, ?2, 'plan the trip', ?3, 10, 10)",
                     id, group, status)
                  .ok());
}

TEST(StartupRepairs, RunningExchangesBecomeInterruptedAndOthersStay) {
  // The store is made before the temporary folders, so the test relies on the path being looked up
  // when the database is opened and not when the store is built.
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  {
    Db db = open_db();
    add_exchange(db, "x-run", "running");
    add_exchange(db, "x-done", "done");
    add_exchange(db, "x-fail", "failed");
  }
  // The connection used for seeding has closed with its block, so the repair works on committed
  // rows through its own.
  interrupt_cut_off_exchanges(store);
  Db db = open_db();
  EXPECT_EQ(one_text(db, "SELECT status FROM exchanges WHERE id=?1", "x-run"), "interrupted");
  EXPECT_EQ(one_text(db, "SELECT status FROM exchanges WHERE id=?1", "x-done"), "done");
  EXPECT_EQ(one_text(db, "SELECT status FROM exchanges WHERE id=?1", "x-fail"), "failed");
}

// Run-1 and run-3 share a group but only run-1 is still running, which shows that the repair works
// by run and not by group. The completed run keeps its status and its time, and gets no message.
TEST(StartupRepairs, CutOffGroupRunsGetOneClosingMessageHoweverManyStarts) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  {
    Db db = open_db();
    add_run(db, "run-1", "g-1", "running");
    add_run(db, "run-2", "g-2", "running");
    add_run(db, "run-3", "g-1", "complete");
  }
  std::uint64_t now = 5000;
  // The clock reads the variable by reference, so assigning to now later moves the time the repair
  // sees.
  Clock clock{[&now] { return now; }};
  interrupt_cut_off_group_runs(store, clock);

  Db db = open_db();
  EXPECT_EQ(one_text(db, "SELECT status FROM companion_group_runs WHERE id=?1", "run-1"), "interrupted");
  EXPECT_EQ(one_text(db, "SELECT status FROM companion_group_runs WHERE id=?1", "run-2"), "interrupted");
  EXPECT_EQ(one_text(db, "SELECT status FROM companion_group_runs WHERE id=?1", "run-3"), "complete");
  EXPECT_EQ(one_text(db, "SELECT CAST(updated_at AS TEXT) FROM companion_group_runs WHERE id=?1", "run-1"), "5000");
  EXPECT_EQ(one_text(db, "SELECT CAST(updated_at AS TEXT) FROM companion_group_runs WHERE id=?1", "run-3"), "10");

  // The IS NULL columns come back as 1 when the value is null, which the checks below read as
  // integers. Ordering by id makes the collected list predictable.
  auto st = db.prepare(
      "SELECT id, group_id, run_id, step, speaker_kind, speaker_id IS NULL, speaker_name, to_kind, to_id IS NULL, "
      "reply_to IS NULL, kind, status, text, evidence IS NULL, unblock IS NULL, created_at "
      "FROM companion_group_messages ORDER BY id");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> ids;
  for (;;) {
    auto row = st->step();
    ASSERT_TRUE(row.ok());
    if (!*row) break;
    ids.push_back(st->text(0));
    // A message's id is "restart-" followed by its run id, so "restart-run-1" must carry run_id
    // "run-1". An id built from the run is what lets a later start recognise that the message
    // already exists.
    EXPECT_EQ(st->text(2), st->text(0).substr(std::string("restart-").size()));
    EXPECT_EQ(st->int64(3), 0);
    EXPECT_EQ(st->text(4), "system");
    EXPECT_EQ(st->int64(5), 1);
    EXPECT_EQ(st->text(6), "Quonvelli");
    EXPECT_EQ(st->text(7), "group");
    EXPECT_EQ(st->int64(8), 1);
    EXPECT_EQ(st->int64(9), 1);
    EXPECT_EQ(st->text(10), "system");
    EXPECT_EQ(st->text(11), "done");
    EXPECT_EQ(st->text(12), "The group discussion stopped when Quonvelli restarted.");
    EXPECT_EQ(st->int64(13), 1);
    EXPECT_EQ(st->int64(14), 1);
    EXPECT_EQ(st->int64(15), 5000);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"restart-run-1", "restart-run-2"}));
  EXPECT_EQ(one_text(db, "SELECT group_id FROM companion_group_messages WHERE id=?1", "restart-run-2"), "g-2");

  // A run found 'running' again (another process set it back) keeps its one message.
  ASSERT_TRUE(db.run("UPDATE companion_group_runs SET status='running' WHERE id='run-1'").ok());
  // The time moves on so that a rewritten message would show 9000 in place of 5000.
  now = 9000;
  interrupt_cut_off_group_runs(store, clock);
  // The first call marks run-1 interrupted again, so this one finds nothing running; neither may
  // add a third message.
  interrupt_cut_off_group_runs(store, clock);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM companion_group_messages"), 2);
  EXPECT_EQ(one_text(db, "SELECT CAST(created_at AS TEXT) FROM companion_group_messages WHERE id=?1", "restart-run-1"),
            "5000");
  EXPECT_EQ(one_text(db, "SELECT status FROM companion_group_runs WHERE id=?1", "run-1"), "interrupted");
}

TEST(StartupRepairs, AStoreThatCannotOpenIsSkippedSilently) {
  const companions::CompanionsStore store;
  test::TempAppDirs dirs;
  std::filesystem::create_directories(app_data_dir());
  // A folder where the file should be: the open fails, and nothing is thrown or created.
  std::filesystem::create_directories(app_data_dir() / "companions.db");
  // The repairs return nothing, so a store that fails to open must not stop the program's start.
  interrupt_cut_off_exchanges(store);
  interrupt_cut_off_group_runs(store);
  EXPECT_TRUE(std::filesystem::is_directory(app_data_dir() / "companions.db"));
}

// The file begins with only an exchanges table, so opening it through the store has to add what is
// missing beside existing data.
TEST(CompanionGroupsSchema, AnOlderStoreGainsTheGroupTablesAndIndexesOnce) {
  test::TempAppDirs dirs;
  std::filesystem::create_directories(app_data_dir());
  {
    auto old = Db::open(app_data_dir() / "companions.db");
    ASSERT_TRUE(old.ok());
    ASSERT_TRUE(old->exec("CREATE TABLE exchanges (id TEXT PRIMARY KEY, origin_id TEXT NOT NULL, target_id TEXT NOT "
                          "NULL, origin_provider TEXT NOT NULL, prompt TEXT NOT NULL, status TEXT NOT NULL, "
                          "created_at INTEGER NOT NULL);")
                    .ok());
  }
  const char* kObjects =
      "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('companion_groups','companion_group_members',"
      "'companion_group_runs','companion_group_messages','companion_group_messages_group',"
      "'companion_group_runs_group','companion_group_members_group')";
  {
    Db db = open_db();
    // Seven names: four tables and three indexes.
    EXPECT_EQ(count(db, kObjects), 7);
  }
  Db again = open_db();
  // The second open meets a schema that is already complete; creating the objects again must
  // neither fail nor duplicate them.
  EXPECT_EQ(count(again, kObjects), 7);
  EXPECT_TRUE(again.run("INSERT INTO companion_groups (id, name, color, created_at) VALUES ('g', 'Team', '#fff', 1)").ok());
  // The insert gave none of these columns, so the joined text shows their defaults: mode "lead", 3
  // speakers and 1 round.
  EXPECT_EQ(one_text(again, "SELECT mode || max_speakers || max_rounds FROM companion_groups WHERE id=?1", "g"), "lead31");
}

}  // namespace
}  // namespace qv::companions
