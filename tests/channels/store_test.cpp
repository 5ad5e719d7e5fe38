// channels.db: a new file, each older version on a fixture file, a newer version, two
// concurrent opens and a data folder that cannot be made.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "app/channels/store.h"
#include "app/core/sqlite.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> tables(Db& db) {
  std::vector<std::string> out;
  // The sorted names let a test compare the result with a fixed list in one step. SQLite's own
  // tables are left out.
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(st.ok());
  st->bind(1, "table");
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

std::vector<std::string> indexes(Db& db) {
  std::vector<std::string> out;
  // The name filter also drops the sqlite_autoindex entries SQLite makes for primary keys, so what
  // remains are indexes created by name.
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name");
  EXPECT_TRUE(st.ok());
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

std::vector<std::string> columns(Db& db, const std::string& table) {
  std::vector<std::string> out;
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
  EXPECT_TRUE(st.ok());
  st->bind(1, table);
  while (*st->step()) out.push_back(st->text(0));
  return out;
}

// A version that cannot be read becomes -1, which equals none of the versions the tests expect.
std::int64_t version(Db& db) { return db.user_version().value_or(-1); }

std::string text_of(Db& db, const std::string& sql) {
  auto st = db.prepare(sql);
  // EXPECT is used because ASSERT needs a function that returns void. The SQL goes into the
  // failure message, since many checks share this helper.
  EXPECT_TRUE(st.ok()) << sql;
  auto row = st->step();
  EXPECT_TRUE(row.ok() && *row) << sql;
  return st->text(0);
}

// A fixture file written with plain SQL, as an older build left it.
void write_fixture(const fs::path& file, std::string_view sql) {
  // SQLite creates a missing file but not a missing folder. The connection here goes out of scope
  // on return, before the store under test opens the same file.
  fs::create_directories(file.parent_path());
  auto db = Db::open(file);
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec(sql).ok()) << sql;
}

// Kept in the order that ORDER BY name gives, because the comparison is by position: a new table
// belongs at its alphabetical place, not at the end.
const std::vector<std::string> kAllTables = {
    "channel_allowed",       "channel_chat_senders", "channel_connections", "channel_consent",
    "channel_contact_profiles", "channel_inbound",   "channel_operator_notes", "channel_optout",
    "channel_outbox",        "channel_outreach",     "channel_pairings",    "channel_pending_turns",
    "channel_prefs",         "channel_removals",     "channel_takeover"};

TEST(ChannelStore, ANewFileHasEveryTableAtVersionThree) {
  // Redirects the app's data folder, so open() without a path works on a temporary channels.db.
  test::TempAppDirs dirs;
  const ChannelsStore store;
  auto db = store.open();
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_TRUE(fs::exists(dirs.data() / "channels.db"));
  EXPECT_EQ(version(*db), 3);
  auto names = tables(*db);
  std::erase(names, "sqlite_sequence");
  EXPECT_EQ(names, kAllTables);
  EXPECT_EQ(indexes(*db), (std::vector<std::string>{"channel_operator_notes_chat", "channel_outreach_at"}));
  EXPECT_EQ(columns(*db, "channel_allowed"),
            (std::vector<std::string>{"connection_id", "sender_id", "role", "sender_name"}));
  EXPECT_EQ(text_of(*db, "PRAGMA journal_mode"), "wal");
  // 2 is SQLite's FULL. Unlike WAL mode, which the file remembers, this setting belongs to the
  // connection, so the store has to apply it on each new one.
  EXPECT_EQ(text_of(*db, "PRAGMA synchronous"), "2");
  // A second open of a current file changes nothing.
  auto again = store.open();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(version(*again), 3);
}

TEST(ChannelStore, AnOlderConnectionModelMovesOver) {
  test::TempDir dir;
  const auto file = dir / "channels.db";
  // No user_version is set, so the file counts as version 0. Its connections carry next_offset
  // instead of config and state, and its outbox has integer ids.
  write_fixture(file, R"sql(
    CREATE TABLE channel_connections (id TEXT PRIMARY KEY, provider TEXT NOT NULL, name TEXT NOT NULL,
      companion_id TEXT NOT NULL, enabled INTEGER NOT NULL, next_offset INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE channel_outbox (connection_id TEXT NOT NULL, update_id INTEGER NOT NULL, chat_id INTEGER NOT NULL,
      message TEXT NOT NULL);
    CREATE TABLE channel_allowed (connection_id TEXT NOT NULL, sender_id TEXT NOT NULL,
      PRIMARY KEY(connection_id, sender_id));
    INSERT INTO channel_connections VALUES ('c1', 'telegram', 'Bot', 'quon', 1, 42);
    INSERT INTO channel_outbox VALUES ('c1', 7, 99, 'hello');
    INSERT INTO channel_allowed VALUES ('c1', 's1');
  )sql");
  auto db = ChannelsStore().open_at(file);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(version(*db), 3);
  EXPECT_FALSE(*table_exists(*db, "_legacy_connections"));
  EXPECT_FALSE(*table_exists(*db, "_legacy_outbox"));
  // The old next_offset column ends up inside the state JSON: 42 becomes {"offset":42}, while
  // config starts as an empty object.
  EXPECT_EQ(text_of(*db, "SELECT provider || '|' || name || '|' || companion_id || '|' || enabled || '|' || config || "
                         "'|' || state FROM channel_connections WHERE id='c1'"),
            R"(telegram|Bot|quon|1|{}|{"offset":42})");
  // typeof is needed here because || turns its operands into text, so an id still stored as the
  // integer 7 would otherwise look the same as the text 7.
  EXPECT_EQ(text_of(*db, "SELECT typeof(message_key) || ':' || message_key || '|' || typeof(reply_to) || ':' || "
                         "reply_to || '|' || message FROM channel_outbox"),
            "text:7|text:99|hello");
  // The old table knew no roles, so a sender already allowed becomes an owner, with an empty name.
  EXPECT_EQ(text_of(*db, "SELECT role || '|' || sender_name FROM channel_allowed"), "owner|");
}

TEST(ChannelStore, AVersionZeroFileWithTheCurrentConnectionsKeepsItsRows) {
  test::TempDir dir;
  const auto file = dir / "channels.db";
  // Also version 0, but the connections table already has config and state, so the version number
  // alone does not tell which layout a file holds.
  write_fixture(file, R"sql(
    CREATE TABLE channel_connections (id TEXT PRIMARY KEY, provider TEXT NOT NULL, name TEXT NOT NULL,
      companion_id TEXT NOT NULL, enabled INTEGER NOT NULL, config TEXT NOT NULL DEFAULT '{}',
      state TEXT NOT NULL DEFAULT '{}');
    INSERT INTO channel_connections VALUES ('c1', 'slack', 'Team', 'quon', 0, '{"b":1,"a":2}', '{"x":1}');
  )sql");
  auto db = ChannelsStore().open_at(file);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(version(*db), 3);
  // The config keys are deliberately out of alphabetical order: the text has to come through byte
  // for byte, not parsed and written again with sorted keys.
  EXPECT_EQ(text_of(*db, "SELECT provider || '|' || config || '|' || state FROM channel_connections"),
            R"(slack|{"b":1,"a":2}|{"x":1})");
}

TEST(ChannelStore, AVersionTwoFileGivesItsSendersOwnerRolesAndEmptyNames) {
  test::TempDir dir;
  const auto file = dir / "channels.db";
  write_fixture(file, R"sql(
    CREATE TABLE channel_allowed (connection_id TEXT NOT NULL, sender_id TEXT NOT NULL,
      PRIMARY KEY(connection_id, sender_id));
    INSERT INTO channel_allowed VALUES ('c1', 's1'), ('c1', 's2');
    PRAGMA user_version = 2;
  )sql");
  auto db = ChannelsStore().open_at(file);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(version(*db), 3);
  // The inner query sorts the senders so that the joined text comes out as s1, then s2.
  EXPECT_EQ(text_of(*db, "SELECT group_concat(sender_id || ':' || role || ':' || sender_name, ',') FROM "
                         "(SELECT * FROM channel_allowed ORDER BY sender_id)"),
            "s1:owner:,s2:owner:");
  // Version 2 has no connection table of its own here: step A did not run again.
  EXPECT_FALSE(*table_exists(*db, "channel_connections"));
}

TEST(ChannelStore, ANewerFileOpensWithoutMigrationAndGetsTheLaterTables) {
  test::TempDir dir;
  const auto file = dir / "channels.db";
  write_fixture(file, R"sql(
    CREATE TABLE channel_allowed (connection_id TEXT NOT NULL, sender_id TEXT NOT NULL);
    PRAGMA user_version = 5;
  )sql");
  auto db = ChannelsStore().open_at(file);
  ASSERT_TRUE(db.ok()) << db.error().message;
  // The higher number stays; writing 3 over it would make the file look older than it is.
  EXPECT_EQ(version(*db), 5);
  // The role and sender_name columns are not added to a table that a newer version owns.
  EXPECT_EQ(columns(*db, "channel_allowed"), (std::vector<std::string>{"connection_id", "sender_id"}));
  // These tables are created whatever the file's version is, while channel_connections, checked
  // last, is not among them.
  EXPECT_TRUE(*table_exists(*db, "channel_takeover"));
  EXPECT_TRUE(*table_exists(*db, "channel_outreach"));
  EXPECT_FALSE(*table_exists(*db, "channel_connections"));
}

TEST(ChannelStore, AFailedStepLeavesTheFileAsItWas) {
  test::TempDir dir;
  const auto file = dir / "channels.db";
  // A legacy outbox whose rows cannot be copied (no chat_id column): step A rolls back.
  write_fixture(file, R"sql(
    CREATE TABLE channel_connections (id TEXT PRIMARY KEY, provider TEXT NOT NULL, name TEXT NOT NULL,
      companion_id TEXT NOT NULL, enabled INTEGER NOT NULL, next_offset INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE channel_outbox (connection_id TEXT NOT NULL, update_id INTEGER NOT NULL, message TEXT NOT NULL);
    INSERT INTO channel_connections VALUES ('c1', 'telegram', 'Bot', 'quon', 1, 42);
  )sql");
  auto db = ChannelsStore().open_at(file);
  ASSERT_FALSE(db.ok());
  // Opened directly rather than through the store, so that looking at the file does not start the
  // migration again.
  auto raw = Db::open(file);
  ASSERT_TRUE(raw.ok());
  EXPECT_EQ(version(*raw), 0);
  EXPECT_FALSE(*table_exists(*raw, "_legacy_connections"));
  // The query itself needs the old column, so it proves that the original table is back under its
  // own name, along with its row.
  EXPECT_EQ(text_of(*raw, "SELECT next_offset FROM channel_connections"), "42");
}

TEST(ChannelStore, TwoThreadsOpeningAFreshFileBothSucceed) {
  test::TempDir dir;
  // Both threads share this one store, so its pool is used concurrently as well as the file.
  const ChannelsStore store;
  const auto file = dir / "channels.db";
  std::atomic<int> opened{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&] {
      auto db = store.open_at(file);
      EXPECT_TRUE(db.ok()) << db.error().message;
      // The version is read at once in the same thread, so an open that returned before the schema
      // was complete would not be counted. The ok check is repeated because EXPECT does not leave
      // the lambda.
      if (db.ok() && version(*db) == 3) ++opened;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(opened.load(), 2);
}

TEST(ChannelStore, AFolderThatCannotBeMadeFailsWithItsTextAndTouchesNothing) {
  test::TempDir dir;
  // The temporary stream closes at the end of this statement, leaving a regular file where the
  // path below needs a folder.
  std::ofstream(dir / "blocker") << "a file where the folder should be";
  auto db = ChannelsStore().open_at(dir.path() / "blocker" / "Quonvelli" / "channels.db");
  ASSERT_FALSE(db.ok());
  // Just the start of the message is compared, and the whole of it is printed if the check fails.
  EXPECT_TRUE(db.error().message.starts_with("Could not create the folder")) << db.error().message;
  EXPECT_FALSE(fs::exists(dir.path() / "blocker" / "Quonvelli"));
}

// Connections are lent from one pool: a request after another opens nothing new, a
// connection left inside a transaction is not lent again, and a file replaced on disk is
// opened afresh.
TEST(ChannelStore, ConnectionsAreLentFromOnePoolAndNeverStale) {
  test::TempAppDirs dirs;
  const ChannelsStore store;
  // Used purely as an identity to compare with later handles; nothing is called through it.
  sqlite3* first = nullptr;
  {
    auto db = store.open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    first = db->handle();
  }
  // The block above ended the loan, and the connection went back to the pool instead of being
  // closed.
  EXPECT_EQ(store.idle_connections(), 1u);
  {
    auto db = store.open();
    ASSERT_TRUE(db.ok());
    EXPECT_EQ(db->handle(), first);
    EXPECT_EQ(store.idle_connections(), 0u);
    // Two at once: the second is a connection of its own.
    auto other = store.open();
    ASSERT_TRUE(other.ok());
    EXPECT_NE(other->handle(), first);
  }
  // Both loans have ended, so the pool has grown to the two connections that were out at the same
  // time.
  EXPECT_EQ(store.idle_connections(), 2u);
  {
    // Another owner of the same file (a second program in the process) lends none of them.
    const ChannelsStore other;
    EXPECT_EQ(other.idle_connections(), 0u);
    auto db = other.open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    // The first connection is still open in the other store's pool, so its address cannot have
    // been reused and a different handle really means a different connection.
    EXPECT_NE(db->handle(), first);
  }
  EXPECT_EQ(store.idle_connections(), 2u);
  {
    // These two loans empty the pool of its two idle connections. Just the first is left inside a
    // transaction, so one of them comes back and the count below is 1.
    auto a = store.open();
    auto b = store.open();
    ASSERT_TRUE(a.ok() && b.ok());
    ASSERT_TRUE(a->exec("BEGIN IMMEDIATE").ok());
  }
  // The one left inside its transaction was closed, which also ended the transaction.
  EXPECT_EQ(store.idle_connections(), 1u);
  {
    auto db = store.open();
    ASSERT_TRUE(db.ok());
    // BEGIN IMMEDIATE takes the write lock, so it would fail here if the abandoned transaction
    // were still open.
    EXPECT_TRUE(db->exec("BEGIN IMMEDIATE; COMMIT").ok());
    // This row marks the old file, so that the count after the replacement tells which file is
    // being read.
    ASSERT_TRUE(db->run("INSERT INTO channel_prefs (key, value) VALUES ('k', 'old file')").ok());
  }

  // The file is replaced: the pooled connection to the old one is not lent.
  fs::remove(dirs.data() / "channels.db");
  // The WAL and shared-memory files belong to the old database and must go with it, or a new
  // channels.db would start beside a stale log.
  fs::remove(dirs.data() / "channels.db-wal");
  fs::remove(dirs.data() / "channels.db-shm");
  {
    auto db = store.open();
    ASSERT_TRUE(db.ok()) << db.error().message;
    EXPECT_EQ(version(*db), 3);
    // A connection still attached to the removed file would count 1 here, the row written above.
    // Zero shows that a new file was opened, and version 3 that its schema was built again.
    EXPECT_EQ(text_of(*db, "SELECT COUNT(*) FROM channel_prefs"), "0");
  }
  EXPECT_TRUE(fs::exists(dirs.data() / "channels.db"));
}

}  // namespace
}  // namespace qv::channels
