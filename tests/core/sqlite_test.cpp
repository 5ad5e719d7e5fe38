/*
 * Exercises the SQLite wrapper from opening a store to closing it: journal settings, refusal of
 * links, migrations, parameter binding, transactions, kept statements and change reports. Tests
 * about files, locks or several connections use a store in a temporary folder, and the others a
 * database in memory. Several tests go through the raw connection handle to see or force what the
 * wrapper does not show, such as a refused rollback or whether a transaction is still open.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sqlite3.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "app/core/own_folders.h"
#include "app/core/paths.h"
#include "app/core/sqlite.h"
#include "tests/support/fresh_statements.h"
#include "tests/support/temp_dir.h"

namespace qv {
namespace {

// Gives the first column of the first row as text, so numeric settings are compared as strings
// such as "5000".
std::string pragma_text(Db& db, const char* sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok());
  EXPECT_TRUE(*st->step());
  return st->text(0);
}

TEST(Sqlite, OpensWithTheJournalSettingsOfItsKind) {
  test::TempDir dir;
  auto db = Db::open(dir / "tasks.db", kWalFullSync);
  ASSERT_TRUE(db.ok()) << db.error().message;
  EXPECT_EQ(pragma_text(*db, "PRAGMA journal_mode"), "wal");
  // SQLite reports the synchronous level as a number; 2 is FULL.
  EXPECT_EQ(pragma_text(*db, "PRAGMA synchronous"), "2");
  EXPECT_EQ(pragma_text(*db, "PRAGMA busy_timeout"), "5000");
  auto fk = Db::open(dir / "sm.db", DbOptions{.foreign_keys = true, .secure_delete = true, .rollback_journal = true});
  ASSERT_TRUE(fk.ok());
  EXPECT_EQ(pragma_text(*fk, "PRAGMA journal_mode"), "delete");
  EXPECT_EQ(pragma_text(*fk, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(pragma_text(*fk, "PRAGMA secure_delete"), "1");
}

TEST(Sqlite, NoFollowRefusesALinkAndTimeoutIsSet) {
  test::TempDir dir;
  // The temporary connection closes at the end of the statement; what matters is the file it
  // leaves for the link to point to.
  ASSERT_TRUE(Db::open(dir / "real.db").ok());
  std::filesystem::create_symlink(dir / "real.db", dir / "link.db");
  EXPECT_TRUE(Db::open(dir / "link.db").ok());
  auto refused = Db::open(dir / "link.db", DbOptions{.no_follow = true});
  EXPECT_FALSE(refused.ok());
  auto db = Db::open(dir / "real.db", DbOptions{.no_follow = true, .busy_timeout_ms = 2000});
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(pragma_text(*db, "PRAGMA busy_timeout"), "2000");
}

// The person's links above the data folder (a /home that links to /var/home, a linked
// ~/.local/share) are followed; a link where the program keeps its own files is refused.
TEST(Sqlite, LinksAboveTheDataFolderAreFollowedAndLinksInsideItRefused) {
  namespace fs = std::filesystem;
  test::TempDir root;
  fs::create_directories(root / "var-home" / "data" / "Quonvelli");
  fs::create_directories(root / "var-home" / "local");
  fs::create_directory_symlink(root / "var-home", root / "home");
  // Both variables lead through the linked "home", so every path built from them has a link above
  // the program's folder. That link must not cause a refusal.
  test::ScopedEnv appdata("APPDATA", (root / "home" / "data").string());
  test::ScopedEnv local("LOCALAPPDATA", (root / "home" / "local").string());
  const fs::path data = app_data_dir();
  fs::create_directories(root / "outside");
  fs::create_directories(data / "own");
  // The link's target is a real, writable folder, so opening a store through it would succeed if
  // links inside the data folder were not checked.
  fs::create_directory_symlink(root / "outside", data / "planted");
  ASSERT_TRUE(Db::open(root / "outside" / "real.db").ok());
  fs::create_symlink(root / "outside" / "real.db", data / "linked.db");

  struct Case {
    std::string name;
    fs::path file;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"a store in the data folder", data / "companions.db", true},
      {"a store in a folder the program made there", data / "own" / "memory.db", true},
      {"a store in the local folder", local_app_dir() / "speech.db", true},
      {"a store outside both, below a linked folder", root / "home" / "elsewhere.db", true},
      {"a store file that is a link", data / "linked.db", false},
      {"a store in a linked folder inside the data folder", data / "planted" / "tasks.db", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file.has_parent_path()) fs::create_directories(fs::path(c.file).parent_path());
    // Tells a refusal because of a link from any other failure to open. It must be set in exactly
    // the cases that do not open, so a case failing for another reason does not pass.
    bool link_refused = false;
    auto db = Db::open(c.file, kWalFullSync, &link_refused);
    EXPECT_EQ(db.ok(), c.opens) << (db.ok() ? "" : db.error().message);
    EXPECT_EQ(link_refused, !c.opens);
    if (db.ok()) {
      // An open alone may not touch the file, so a write shows that the store can be used.
      EXPECT_TRUE(db->exec("CREATE TABLE t (n INTEGER)").ok());
    }
  }
  // The refusal has to come before SQLite creates the file; otherwise an empty store would be left
  // in the link's target.
  EXPECT_FALSE(fs::exists(root / "outside" / "tasks.db"));
}

// The data folder is resolved the first time it exists and kept: a link moved above it
// later does not move the stores.
TEST(Sqlite, TheDataFolderIsResolvedOnceForTheRun) {
  namespace fs = std::filesystem;
  test::TempDir root;
  fs::create_directories(root / "first" / "Quonvelli");
  fs::create_directories(root / "second" / "Quonvelli");
  fs::create_directory_symlink(root / "first", root / "home");
  test::ScopedEnv appdata("APPDATA", (root / "home").string());
  ASSERT_TRUE(Db::open(app_data_dir() / "a.db", kWalFullSync).ok());
  fs::remove(root / "home");
  fs::create_directory_symlink(root / "second", root / "home");
  // The path is still spelled through "home", which now leads to "second". The store must land in
  // "first" all the same, because that is where the folder was resolved for a.db.
  ASSERT_TRUE(Db::open(app_data_dir() / "b.db", kWalFullSync).ok());
  EXPECT_TRUE(fs::exists(root / "first" / "Quonvelli" / "b.db"));
  EXPECT_FALSE(fs::exists(root / "second" / "Quonvelli" / "b.db"));
}

TEST(Sqlite, MigrationsRunOnceEachAndStopAtAFailure) {
  test::TempDir dir;
  std::string_view steps[] = {
      "CREATE TABLE IF NOT EXISTS t (id INTEGER PRIMARY KEY, name TEXT NOT NULL)",
      "ALTER TABLE t ADD COLUMN note TEXT NOT NULL DEFAULT ''",
  };
  {
    auto db = Db::open(dir / "m.db");
    // Only the first step is offered, which leaves the version at 1. The full list then runs from
    // the second step on, since the version counts the steps already applied.
    ASSERT_TRUE(db->migrate(std::span(steps, 1)).ok());
    EXPECT_EQ(*db->user_version(), 1);
    ASSERT_TRUE(db->migrate(steps).ok());
    ASSERT_TRUE(db->migrate(steps).ok());  // nothing runs twice
    EXPECT_EQ(*db->user_version(), 2);
    EXPECT_TRUE(*db->has_column("t", "note"));
  }
  // The third step is incomplete SQL. The version must stay at 2, so that step is tried again at
  // the next opening, and the valid fourth step must not run past it.
  std::string_view broken[] = {steps[0], steps[1], "CREATE TABLE nope (", "CREATE TABLE later (x)"};
  auto db = Db::open(dir / "m.db");
  auto r = db->migrate(broken);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(*db->user_version(), 2);
  EXPECT_FALSE(*db->has_column("later", "x"));
}

TEST(Sqlite, FirstOpensAtTheSameTimeApplyEachStepOnce) {
  test::TempDir dir;
  // Neither step can be repeated: a second CREATE TABLE or ADD COLUMN would fail. An opener that
  // acted on the version it read before waiting would therefore report an error.
  std::string_view steps[] = {
      "CREATE TABLE t (id INTEGER PRIMARY KEY)",
      "ALTER TABLE t ADD COLUMN note TEXT",
  };
  // While one connection holds the write lock, the others have read the version and wait.
  auto holder = Db::open(dir / "m.db", kWalFullSync);
  ASSERT_TRUE(holder.ok());
  auto tx = Transaction::begin(*holder);
  ASSERT_TRUE(tx.ok());
  // One slot for each thread, sized before the threads start, so the references they hold stay
  // valid and no two threads write the same string. The slots are read only after the joins.
  std::vector<std::string> errors(4);
  std::vector<std::thread> openers;
  for (auto& error : errors)
    openers.emplace_back([&dir, &steps, &error] {
      auto db = Db::open(dir / "m.db", kWalFullSync);
      if (!db) {
        error = db.error().message;
        return;
      }
      if (auto r = db->migrate(steps); !r) error = r.error().message;
    });
  // Gives the openers time to reach the lock, yet stays far below the 5000 ms busy timeout of
  // these options, so waiting does not turn into a busy error.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(tx->commit().ok());
  for (auto& t : openers) t.join();
  for (const auto& error : errors) EXPECT_EQ(error, "");
  EXPECT_EQ(*holder->user_version(), 2);
}

TEST(Sqlite, BoundParametersCarryAnyText) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE t (a TEXT, b INTEGER, c BLOB, d REAL)").ok());
  // Pasted into the SQL, this would end the INSERT and drop the table. Bound, it must come back
  // character for character.
  std::string nasty = "x'); DROP TABLE t; --";
  ASSERT_TRUE(db->run("INSERT INTO t VALUES (?1, ?2, ?3, ?4)", nasty, std::int64_t{-5}, Blob{1, 0, 2}, 2.5).ok());
  // An empty optional is stored as NULL, not as empty text; the second row read below tells the
  // two apart.
  ASSERT_TRUE(db->run("INSERT INTO t VALUES (?1, ?2, NULL, NULL)", std::optional<std::string>{}, 7).ok());
  auto st = db->prepare("SELECT a, b, c, d FROM t ORDER BY rowid");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), nasty);
  EXPECT_EQ(st->int64(1), -5);
  EXPECT_EQ(st->blob(2), (Blob{1, 0, 2}));
  EXPECT_DOUBLE_EQ(st->real(3), 2.5);
  ASSERT_TRUE(*st->step());
  EXPECT_FALSE(st->opt_text(0).has_value());
  EXPECT_EQ(st->opt_int64(1), 7);
  EXPECT_FALSE(*st->step());
}

TEST(Sqlite, ErrorsAreSentencesAndBusyIsNamed) {
  auto db = Db::open_memory();
  auto bad = db->prepare("SELEC 1");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().message.find("A database operation failed while preparing a statement"), std::string::npos);
  auto st = db->prepare("SELECT ?1");
  // The statement has a single parameter. The failed bind is remembered and comes out as the error
  // of the next step, so callers can chain binds and check once.
  st->bind(5, 1);  // out of range
  auto r = st->step();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().message.find("binding a parameter"), std::string::npos);
  // The busy sentence is chosen from the code alone, so it works without a connection to ask for
  // details.
  EXPECT_EQ(sqlite_error(nullptr, 5 /*SQLITE_BUSY*/, "saving").message,
            "The database is busy (saving); try again in a moment.");
}

TEST(Sqlite, AFailedBookkeepingWriteIsLoggedWithWhatItConcerned) {
  test::TempAppDirs dirs;
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE t(id INTEGER PRIMARY KEY)").ok());
  log_write_failure(db->run("INSERT INTO t(id) VALUES (1)"), "the first row");
  // Repeats primary key 1, so it fails with a UNIQUE error. The successful write before it must
  // leave no line in the log.
  log_write_failure(db->run("INSERT INTO t(id) VALUES (1)"), "the second row");
  // A rollback that fails is logged the same way: here the connection refuses it.
  {
    // Never committed, so the end of the block triggers a rollback while the authorizer below is
    // in force.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.ok());
    sqlite3_set_authorizer(
        db->handle(),
        [](void*, int action, const char* operation, const char*, const char*, const char*) {
          // SQLite passes null for arguments an action does not use, so the pointer is tested
          // before it becomes a string_view.
          const bool rollback = action == SQLITE_TRANSACTION && operation != nullptr &&
                                std::string_view(operation) == "ROLLBACK";
          return rollback ? SQLITE_DENY : SQLITE_OK;
        },
        nullptr);
  }
  // Removed only after the block, since the refusal has to be in place when the transaction is
  // destroyed.
  sqlite3_set_authorizer(db->handle(), nullptr, nullptr);
  std::ifstream in(dirs.local() / "quonvelli.log");
  std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(log.find("the first row"), std::string::npos) << log;
  EXPECT_NE(log.find(" ui  the second row not written: "), std::string::npos) << log;
  EXPECT_NE(log.find("UNIQUE"), std::string::npos) << log;
  EXPECT_NE(log.find(" ui  A transaction could not be rolled back: "), std::string::npos) << log;
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE t (x)").ok());
  {
    // Leaves the block without a commit, so row 1 is undone and only row 2 from the next block
    // remains.
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->run("INSERT INTO t VALUES (1)").ok());
  }
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(db->run("INSERT INTO t VALUES (2)").ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  auto st = db->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->text(0), "2");
}

// A store opens a transaction on most writes: after the first, BEGIN and COMMIT are the
// connection's kept statements, whichever the mode, and a rollback still undoes the work.
TEST(Sqlite, TransactionsReuseTheirKeptStatements) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE t (x)").ok());
  auto write = [&](Transaction::Mode mode, int x, bool commit) {
    auto tx = Transaction::begin(*db, mode);
    ASSERT_TRUE(tx.ok()) << tx.error().message;
    ASSERT_TRUE(db->run("INSERT INTO t VALUES (?1)", x).ok());
    if (commit) {
      ASSERT_TRUE(tx->commit().ok());
    }
  };
  // A first committed write in each mode gets BEGIN, COMMIT and the INSERT prepared before the
  // recording starts, so whatever is recorded afterwards was not reused.
  for (auto mode : {Transaction::Mode::Immediate, Transaction::Mode::Deferred}) write(mode, 0, true);
  test::FreshStatements fresh(db->handle());
  for (auto mode : {Transaction::Mode::Immediate, Transaction::Mode::Deferred}) {
    write(mode, 1, true);
    write(mode, 2, false);
  }
  // The last write was rolled back; autocommit being on again shows that no transaction was left
  // open.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  std::vector<std::string> fresh_besides_rollback;
  // ROLLBACK is the one statement that may be prepared anew.
  for (const auto& text : fresh.texts())
    if (text != "ROLLBACK") fresh_besides_rollback.push_back(text);
  EXPECT_EQ(fresh_besides_rollback, std::vector<std::string>{});
  auto st = db->prepare("SELECT group_concat(x) FROM t");
  ASSERT_TRUE(*st->step());
  // The two zeros come from the warm-up and the two ones from the committed writes; both twos were
  // undone.
  EXPECT_EQ(st->text(0), "0,0,1,1");
}

TEST(Sqlite, FailedCommitLeavesNoOpenTransaction) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("PRAGMA foreign_keys=ON; CREATE TABLE p (id INTEGER PRIMARY KEY);"
                       "CREATE TABLE c (p INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)").ok());
  {
    auto tx = Transaction::begin(*db, Transaction::Mode::Deferred);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(db->run("INSERT INTO c VALUES (42)").ok());  // breaks the key only at commit
    EXPECT_FALSE(tx->commit().ok());
  }
  // SQLite keeps a transaction open when its COMMIT fails on a deferred foreign key, so the
  // wrapper has to roll it back. Otherwise later writes would join the failed work.
  EXPECT_TRUE(sqlite3_get_autocommit(db->handle()));
  auto st = db->prepare("SELECT count(*) FROM c");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 0);
}

TEST(Sqlite, Fts5AndJsonAreAvailable) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("CREATE VIRTUAL TABLE f USING fts5(body, tokenize='unicode61 remove_diacritics 2')").ok());
  ASSERT_TRUE(db->run("INSERT INTO f VALUES (?1)", "Crème brûlée recipe").ok());
  auto st = db->prepare("SELECT count(*) FROM f WHERE f MATCH ?1");
  // The inner double quotes make this an FTS5 string. The tokenizer strips accents, so "creme"
  // finds "Crème".
  st->bind(1, "\"creme\"");
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 1);
  auto js = db->prepare("SELECT json_extract(?1, '$.a')");
  js->bind(1, R"({"a":"b"})");
  ASSERT_TRUE(*js->step());
  EXPECT_EQ(js->text(0), "b");
}

// A cache of one table is told of every write to that table and of every rollback, and of
// nothing else.
TEST(Sqlite, ReportedChangesCountTheTablesWritesAndRollbacks) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE watched(k TEXT PRIMARY KEY, v TEXT); CREATE TABLE other(x)").ok());
  TableChanges changes("watched");
  db->report_changes(changes);
  ASSERT_TRUE(db->run("INSERT INTO watched VALUES('a','1')").ok());
  ASSERT_TRUE(db->run("UPDATE watched SET v='2'").ok());
  // One for the inserted row and one for the updated row.
  EXPECT_EQ(changes.count.load(), 2u);
  ASSERT_TRUE(db->run("INSERT INTO other VALUES(1)").ok());
  EXPECT_EQ(changes.count.load(), 2u);
  {
    auto tx = Transaction::begin(*db);
    ASSERT_TRUE(tx.ok());
    EXPECT_TRUE(db->in_transaction());
    ASSERT_TRUE(db->run("INSERT INTO other VALUES(2)").ok());
  }  // rolled back
  EXPECT_FALSE(db->in_transaction());
  // The transaction wrote only to the other table, yet its rollback takes the count from 2 to 3: a
  // rollback counts whatever it undid.
  EXPECT_EQ(changes.count.load(), 3u);
}

// A statement may ask a test of the program's own; the column types and in-place views read
// what is stored.
TEST(Sqlite, IdTestsAndColumnViews) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->add_id_test("qv_even", [](std::int64_t id) { return id % 2 == 0; }).ok());
  // Six columns, one for each kind of value to be read back. The first two call the registered
  // test, with 4 and with 3, and its bool arrives as 1 or 0.
  auto st = db->prepare("SELECT qv_even(?1), qv_even(3), 'text', x'0102', 1.5, NULL");
  ASSERT_TRUE(st.ok());
  EXPECT_EQ(st->parameter_count(), 1);
  st->bind(1, std::int64_t{4});
  ASSERT_TRUE(*st->step());
  EXPECT_EQ(st->int64(0), 1);
  EXPECT_EQ(st->int64(1), 0);
  const ColumnType expected[] = {ColumnType::integer, ColumnType::integer, ColumnType::text,
                                 ColumnType::blob,    ColumnType::real,    ColumnType::null};
  for (int col = 0; col < 6; ++col) EXPECT_EQ(st->type(col), expected[col]) << col;
  EXPECT_EQ(st->text_view(2), "text");
  const auto bytes = st->blob_view(3);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), (std::vector<std::uint8_t>{1, 2}));
  // NULL reads as an empty view, so a caller who must tell it from empty text has to ask for the
  // column type.
  EXPECT_TRUE(st->text_view(5).empty());
}

TEST(Sqlite, CachedStatementsAreKeptResetAndNeverSharedWhileInUse) {
  auto db = Db::open_memory();
  ASSERT_TRUE(db->exec("CREATE TABLE t (x INTEGER)").ok());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(db->run("INSERT INTO t VALUES (?1)", i).ok());
  constexpr std::string_view kAll = "SELECT x FROM t ORDER BY x";
  // Kept beyond the block to compare with the statement handed out later; it is only compared, not
  // used.
  sqlite3_stmt* first = nullptr;
  {
    auto outer = db->cached(kAll);
    ASSERT_TRUE(outer.ok());
    first = (*outer)->handle();
    ASSERT_TRUE(*(*outer)->step());
    EXPECT_EQ((*outer)->int64(0), 1);
    // The same text while the first is mid-way: a statement of its own, from the start.
    auto inner = db->cached(kAll);
    ASSERT_TRUE(inner.ok());
    EXPECT_NE((*inner)->handle(), first);
    ASSERT_TRUE(*(*inner)->step());
    EXPECT_EQ((*inner)->int64(0), 1);
    // The outer statement goes on to its second row, so stepping the inner one did not move or
    // reset it.
    ASSERT_TRUE(*(*outer)->step());
    EXPECT_EQ((*outer)->int64(0), 2);
  }
  // Returned statements are reset: the next borrower starts again, on the kept statement.
  auto again = db->cached(kAll);
  // At the end of the block the inner statement was given back first and the outer one after it;
  // the one lent again is the outer one.
  EXPECT_EQ((*again)->handle(), first);
  ASSERT_TRUE(*(*again)->step());
  EXPECT_EQ((*again)->int64(0), 1);
}

// Whether another process would find a lock of this one on `file`.
bool locked_for_others(const std::filesystem::path& file) {
  // A process is not shown its own locks by F_GETLK, and a forked child does not inherit them, so
  // the child sees what a stranger would. It exits with 1 for a lock, 0 for none and 2 if the file
  // could not be opened or asked about.
  const pid_t child = ::fork();
  if (child == 0) {
    const int fd = ::open(file.c_str(), O_RDWR);
    // Zeroed start and length cover the whole file, so a lock on any byte of it is found.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    ::_exit(fd >= 0 && ::fcntl(fd, F_GETLK, &lock) == 0 ? (lock.l_type != F_UNLCK ? 1 : 0) : 2);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// Another process closing the last connection it sees checkpoints and deletes the log; a
// connection of ours whose locks were dropped would go on writing to the deleted one.
TEST(DbOpen, OpeningAStoreAgainKeepsTheLocksOfItsOtherConnections) {
  test::TempDir dir;
  const auto file = dir / "s.db";
  auto kept = Db::open(file, kWalOnly);
  ASSERT_TRUE(kept);
  ASSERT_TRUE(kept->exec("CREATE TABLE t (x INTEGER); INSERT INTO t VALUES (1);").ok());
  ASSERT_TRUE(locked_for_others(file.string() + "-shm"));
  // Recorded rather than expected to be true, because what must hold is that the second opening
  // leaves this state unchanged.
  const bool file_locked = locked_for_others(file);
  ::chmod(file.c_str(), 0644);  // an older store, tightened on the next opening
  {
    // POSIX drops all of a process's locks on a file as soon as it closes any descriptor of that
    // file. Opening, tightening the mode and closing here must therefore not close a stray
    // descriptor while the other connection holds locks.
    auto brief = Db::open(file, kWalOnly);
    ASSERT_TRUE(brief);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(locked_for_others(file.string() + "-shm"));
  EXPECT_EQ(locked_for_others(file), file_locked);
}

}  // namespace
}  // namespace qv
