// The owner of one store file: its shared connection, its pool of lent ones, and the set-up
// they share, on real files in a temporary folder.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include "app/core/sqlite.h"
#include "app/core/store_file.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

class OneStoreFile : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path file = dir / "sub" / "s.db";
  int setups = 0;  // set-up runs under the owner's set-up lock
  bool refuse_setup = false;
  StoreFile store{[this] { return file; }, kWalOnly,
                  [this](Db& db) -> Result<void> {
                    ++setups;
                    if (refuse_setup) return fail("The set-up was refused.");
                    return db.exec("CREATE TABLE IF NOT EXISTS t (x INTEGER)");
                  },
                  2};
  std::int64_t count() {
    return store
        .use([](Db& db) -> Result<std::int64_t> {
          auto st = db.cached("SELECT count(*) FROM t");
          if (!st) return std::move(st).error();
          if (auto row = (*st)->step(); !row) return std::move(row).error();
          return (*st)->int64(0);
        })
        .value_or(-1);
  }
  // The rows of `t` on a lent connection, which goes back to the pool afterwards.
  std::int64_t lent_count() {
    auto db = store.lend();
    if (!db) return -1;
    auto st = db->prepare("SELECT count(*) FROM t");
    if (!st || !*st->step()) return -1;
    return st->int64(0);
  }
};

TEST_F(OneStoreFile, ConcurrentUsersShareOneConnectionWithoutLosingWrites) {
  constexpr int kThreads = 6, kEach = 50;
  std::vector<std::string> errors(kThreads);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([this, t, &errors] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store.use([&](Db& db) -> Result<void> {
          auto tx = Transaction::begin(db);
          if (!tx) return std::move(tx).error();
          if (auto w = db.run("INSERT INTO t VALUES (?1)", t * kEach + i); !w) return w;
          return tx->commit();
        });
        if (!r) errors[t] = r.error().message;
      }
    });
  for (auto& w : writers) w.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(count(), kThreads * kEach);
  EXPECT_EQ(setups, 1);
}

TEST_F(OneStoreFile, AFileRemovedOrReplacedIsOpenedAgain) {
  ASSERT_TRUE(store.use([](Db& db) { return db.run("INSERT INTO t VALUES (1)"); }).ok());
  EXPECT_EQ(count(), 1);
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(file.string() + suffix);
  EXPECT_EQ(count(), 0);  // a new, empty store in place of the removed one
  EXPECT_EQ(setups, 2);

  {
    auto other = Db::open(dir / "other.db");
    ASSERT_TRUE(other->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7), (8);").ok());
  }
  std::filesystem::rename(dir / "other.db", file);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(setups, 3);
  EXPECT_EQ(count(), 2);
  EXPECT_EQ(setups, 3);  // an unchanged file keeps its connection
}

TEST_F(OneStoreFile, AnotherDataFolderLeavesTheOldFilesLogToItsOtherConnections) {
  EXPECT_EQ(count(), 0);
  auto own = Db::open(file, kWalOnly);
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->run("INSERT INTO t VALUES (5)").ok());  // in the log, not yet in the file
  const auto first = file;
  file = dir / "elsewhere" / "s.db";
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(setups, 2);
  EXPECT_TRUE(std::filesystem::exists(first.string() + "-wal"));
  auto fresh = Db::open(first, kWalOnly);
  ASSERT_TRUE(fresh);
  auto st = fresh->prepare("SELECT x FROM t");
  ASSERT_TRUE(st);
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 5);
  file = first;
  EXPECT_EQ(count(), 1);
}

TEST_F(OneStoreFile, ALinkPutInPlaceIsRefusedAndAFailedOpenIsRetried) {
  EXPECT_EQ(count(), 0);
  {
    auto real = Db::open(dir / "real.db");
    ASSERT_TRUE(real->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);").ok());
  }
  std::filesystem::remove(file);
  std::filesystem::create_symlink(dir / "real.db", file);
  auto through_link = store.use([](Db& db) { return db.run("INSERT INTO t VALUES (2)"); });
  EXPECT_FALSE(through_link.ok());
  bool refused = false;
  EXPECT_FALSE(Db::open(file, kWalOnly, &refused).ok());
  EXPECT_TRUE(refused);
  std::filesystem::remove(file);
  EXPECT_EQ(count(), 0);
  bool plain = true;
  EXPECT_TRUE(Db::open(dir / "real.db", kWalOnly, &plain).ok());
  EXPECT_FALSE(plain);
}


// The shared connection, the lent ones and an explicit opening of the same file share one
// set-up; connections beside the first open, but the file is set up once.
TEST_F(OneStoreFile, AFileIsSetUpOnceForEveryWayItsConnectionsAreGiven) {
  EXPECT_EQ(count(), 0);
  constexpr int kThreads = 4;
  std::vector<std::thread> lenders;
  std::atomic<int> lent{0};
  for (int t = 0; t < kThreads; ++t)
    lenders.emplace_back([this, &lent] {
      auto db = store.lend();
      if (db && db->run("INSERT INTO t VALUES (1)")) ++lent;
    });
  for (auto& l : lenders) l.join();
  EXPECT_EQ(lent.load(), kThreads);
  auto own = store.open_at(file);
  ASSERT_TRUE(own) << own.error().message;
  EXPECT_EQ(count(), kThreads);
  EXPECT_EQ(setups, 1);
  EXPECT_EQ(store.shared_file(), file);
}

TEST_F(OneStoreFile, AFailedSetUpKeepsNothingAndTheNextUseTriesAgain) {
  refuse_setup = true;
  auto shared = store.use([](Db& db) { return db.run("INSERT INTO t VALUES (1)"); });
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message, "The set-up was refused.");
  auto lent = store.lend();
  ASSERT_FALSE(lent);
  EXPECT_EQ(lent.error().message, "The set-up was refused.");
  EXPECT_EQ(store.shared_file(), std::nullopt);
  EXPECT_EQ(store.idle_connections(), 0u);
  EXPECT_EQ(setups, 2);
  refuse_setup = false;
  EXPECT_EQ(lent_count(), 0);
  EXPECT_EQ(count(), 0);
  EXPECT_EQ(setups, 3);  // once more, then kept
}

// A lent connection comes back and is lent again; the pool keeps at most its limit idle, a
// connection left inside a transaction or released to its caller never comes back, and a
// handle may outlive its owner.
TEST_F(OneStoreFile, LentConnectionsReturnToABoundedPool) {
  sqlite3* first = nullptr;
  {
    auto db = store.lend();
    ASSERT_TRUE(db) << db.error().message;
    first = db->handle();
  }
  EXPECT_EQ(store.idle_connections(), 1u);
  EXPECT_EQ(store.opened_connections(), 1u);
  {
    auto a = store.lend();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->handle(), first);
    EXPECT_EQ(store.idle_connections(), 0u);
    auto b = store.lend();
    auto c = store.lend();
    ASSERT_TRUE(b && c);
    EXPECT_NE(b->handle(), first);
    EXPECT_EQ(store.opened_connections(), 3u);
  }
  EXPECT_EQ(store.idle_connections(), 2u);  // the third was closed
  for (int i = 0; i < 5; ++i) EXPECT_EQ(lent_count(), 0);
  EXPECT_EQ(store.opened_connections(), 3u);
  {
    auto in_transaction = store.lend();
    ASSERT_TRUE(in_transaction);
    ASSERT_TRUE(in_transaction->exec("BEGIN IMMEDIATE").ok());
    auto kept = store.lend();
    ASSERT_TRUE(kept);
    Db own = std::move(*kept).release();
    EXPECT_NE(own.handle(), nullptr);
    EXPECT_EQ(store.idle_connections(), 0u);
  }
  EXPECT_EQ(store.idle_connections(), 0u);
  EXPECT_EQ(lent_count(), 0);  // the one left inside its transaction rolled back as it closed
  EXPECT_EQ(store.opened_connections(), 4u);

  auto owner = std::make_unique<StoreFile>([this] { return file; }, kWalOnly, nullptr);
  auto outliving = owner->lend();
  ASSERT_TRUE(outliving);
  owner.reset();
  EXPECT_TRUE(outliving->run("INSERT INTO t VALUES (3)").ok());
}

// An idle connection on a file that was replaced is closed, not lent; its write-ahead log
// left at the path is removed, so the new file never meets it.
TEST_F(OneStoreFile, AnIdleConnectionOnAReplacedFileIsNotLentAndItsLogGoes) {
  {
    auto db = store.lend();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->run("INSERT INTO t VALUES (1)").ok());  // in the log, not yet in the file
  }
  ASSERT_EQ(store.idle_connections(), 1u);
  ASSERT_TRUE(std::filesystem::exists(file.string() + "-wal"));
  {
    auto other = Db::open(dir / "other.db");
    ASSERT_TRUE(other->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (7), (8);").ok());
  }
  std::filesystem::rename(dir / "other.db", file);
  EXPECT_EQ(lent_count(), 2);
  EXPECT_EQ(setups, 2);
  EXPECT_EQ(store.opened_connections(), 2u);
  auto check = Db::open(file, kWalOnly);
  ASSERT_TRUE(check);
  auto st = check->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(st && *st->step());
  EXPECT_EQ(st->text(0), "7,8");
}

// A lending for another data folder starts the pool over: the idle connections of the old
// file close, and the new file is set up.
TEST_F(OneStoreFile, AnotherDataFolderStartsThePoolOver) {
  EXPECT_EQ(lent_count(), 0);
  EXPECT_EQ(store.idle_connections(), 1u);
  const auto first = file;
  file = dir / "elsewhere" / "s.db";
  {
    auto db = store.lend();
    ASSERT_TRUE(db);
    EXPECT_EQ(store.idle_connections(), 0u);
    ASSERT_TRUE(db->run("INSERT INTO t VALUES (4)").ok());
  }
  EXPECT_EQ(setups, 2);
  EXPECT_EQ(store.opened_connections(), 2u);
  file = first;
  EXPECT_EQ(lent_count(), 0);
  EXPECT_EQ(setups, 2);  // the first file is as it was set up
}

}  // namespace
}  // namespace qv
