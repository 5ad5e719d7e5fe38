// Backups of real SQLite stores: dated folders with their marker, pruning to 7, the list,
// restore with its safety copy, and the refusals.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <thread>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/sqlite.h"
#include "app/settings/backup.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unopenable_file.h"

namespace qv::settings {
namespace {

namespace fs = std::filesystem;

// 2026-03-05 09:04:07 UTC.
constexpr std::uint64_t kMorningMs = 1772701447000ull;

// Gives each test fresh app folders, a Backups object and the UTC zone, so that a fixed clock
// value leads to a fixed folder name. Tests lay out good stores with make_store and unreadable
// ones with put_file, run a backup, a prune or a restore, and then look at the folders. The row
// count serves as the version of a store: writing 3 rows, then 10, shows later which of the two a
// copy or a restored file came from.
class BackupTest : public ::testing::Test {
 protected:
  // tzset makes the C library take up the TZ value that tz_ has just set. Folder names depend on
  // it: kMorningMs is 09:04:07 in UTC, and another zone would give other times and could give
  // another date.
  BackupTest() : tz_("TZ", "UTC") { ::tzset(); }
  ~BackupTest() override { ::tzset(); }

  // A clock that stands still: one backup sees one time however often it asks, so its folder name
  // cannot change midway.
  static Clock at(std::uint64_t ms) { return Clock{[ms] { return ms; }}; }

  // Empties and refills the table and does not recreate the file, so a second call on the same
  // path changes the store in place, also for connections already open. A failed ASSERT here
  // returns from this helper only.
  static void make_store(const fs::path& file, int rows) {
    fs::create_directories(file.parent_path());
    auto db = Db::open(file);
    ASSERT_TRUE(db.ok()) << db.error().message;
    ASSERT_TRUE(db->exec("CREATE TABLE IF NOT EXISTS t (n INTEGER)").ok());
    ASSERT_TRUE(db->exec("DELETE FROM t").ok());
    for (int n = 0; n < rows; ++n) ASSERT_TRUE(db->run("INSERT INTO t (n) VALUES (?1)", n).ok());
  }

  // Returns -1 when the file does not open or has no table t, so an unreadable store is not taken
  // for one with 0 rows.
  static std::int64_t rows_in(const fs::path& file) {
    auto db = Db::open(file);
    if (!db) return -1;
    auto st = db->prepare("SELECT count(*) FROM t");
    if (!st || !st->step().value_or(false)) return -1;
    return st->int64(0);
  }

  // ofstream truncates what is there, so this can also turn a good store into a file that is no
  // database. The unnamed stream closes at the end of the statement, so the text is on disk when
  // the helper returns.
  static void put_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Sorted because directory_iterator promises no order. Names starting with a dot are included,
  // which is why .done shows up in the expected lists.
  static std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  test::ScopedEnv tz_;
  test::TempAppDirs dirs_;
  Backups backups_;
};

TEST_F(BackupTest, CopiesEveryStoreButSharedMemoryIntoTheDatedFolder) {
  make_store(dirs_.data() / "tasks.db", 3);
  make_store(dirs_.data() / "memory.db", 5);
  make_store(dirs_.data() / "shared-memory.db", 1);
  make_store(dirs_.local() / "speech.db", 2);
  // From here on come things whose names resemble a store's: two SQLite side files, a folder and a
  // link. None may be copied. With shared-memory.db left out as well, 3 of the 8 things laid out
  // count.
  put_file(dirs_.data() / "notes.db-wal", "x");
  put_file(dirs_.data() / "notes.db-shm", "x");
  fs::create_directories(dirs_.data() / "folder.db");
  fs::create_symlink(dirs_.data() / "tasks.db", dirs_.data() / "link.db");

  auto summary = backups_.run_backup(at(kMorningMs));
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->day, "2026-03-05");
  EXPECT_EQ(summary->files, 3u);
  fs::path day = backups_dir() / "2026-03-05";
  // The prefix tells which folder a store came from, config for data() and local for local(), so
  // stores of the same name in both folders would not collide.
  EXPECT_EQ(names_in(day), (std::vector<std::string>{".done", "config-memory.db", "config-tasks.db", "local-speech.db"}));
  // The marker starts with the number of stores copied and a newline; the reasons for failed
  // stores would follow.
  EXPECT_EQ(*read_file(day / ".done"), "3\n");
  EXPECT_EQ(rows_in(day / "config-memory.db"), 5);
  EXPECT_EQ(rows_in(day / "local-speech.db"), 2);
  // The total is measured on the copies in the day's folder, and .done is not part of it.
  std::uint64_t bytes = 0;
  for (auto name : {"config-memory.db", "config-tasks.db", "local-speech.db"}) bytes += fs::file_size(day / name);
  EXPECT_EQ(summary->bytes, bytes);
  EXPECT_EQ(names_in(backups_dir()), std::vector<std::string>{"2026-03-05"}) << "no temporary folder is left";
  EXPECT_EQ(backup_summary_to_json(*summary), (OrderedJson{{"day", "2026-03-05"}, {"files", 3}, {"bytes", bytes}}));
}

TEST_F(BackupTest, SameFolderForDataAndLocalMakesNoLocalCopies) {
  // Makes the local folder the same directory as the data folder. tasks.db could then be found
  // twice, and must be listed once, under its config name.
  test::ScopedEnv same("LOCALAPPDATA", (dirs_.root().path() / "data").string());
  make_store(dirs_.data() / "tasks.db", 1);
  auto stores = list_store_files();
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(stores[0].backup_name, "config-tasks.db");
}

TEST_F(BackupTest, AStoreThatFailsIsReportedAndTheOthersAreCopied) {
  make_store(dirs_.data() / "tasks.db", 1);
  // SQLite reads the header only when it first needs the content, so such a file fails as not a
  // database and not as one that cannot be opened.
  put_file(dirs_.data() / "broken.db", std::string(4096, 'z'));
  auto summary = backups_.run_backup(at(kMorningMs));
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(summary->files, 1u);
  fs::path day = backups_dir() / "2026-03-05";
  EXPECT_EQ(*read_file(day / ".done"), "1\nconfig-broken.db: file is not a database");
  EXPECT_FALSE(fs::exists(day / "config-broken.db"));
  // The reply says which store was left out; the listed day does not.
  EXPECT_EQ(summary->not_copied, std::vector<std::string>{"config-broken.db: file is not a database"});
  EXPECT_EQ(backup_reply_to_json(*summary),
            (OrderedJson{{"day", "2026-03-05"},
                  {"files", 1},
                  {"bytes", summary->bytes},
                  {"notCopied", {"config-broken.db: file is not a database"}}}));
  ASSERT_EQ(list_backups().size(), 1u);
  EXPECT_TRUE(list_backups()[0].not_copied.empty());
  // With the broken store gone, notCopied is left out of the reply and is not sent as an empty
  // list, so both JSON forms become equal.
  fs::remove(dirs_.data() / "broken.db");
  auto clean = backups_.run_backup(at(kMorningMs));
  ASSERT_TRUE(clean.ok());
  EXPECT_EQ(backup_reply_to_json(*clean), backup_summary_to_json(*clean));
}

TEST_F(BackupTest, AllStoresFailingKeepsTheEarlierCopyOfTheDay) {
  make_store(dirs_.data() / "tasks.db", 4);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  put_file(dirs_.data() / "tasks.db", std::string(4096, 'z'));
  // One hour later is 10:04 on the same date, so this run works on the folder that already holds
  // the first copy.
  auto again = backups_.run_backup(at(kMorningMs + 3600'000));
  // No store could be copied at all, so the run fails as a whole. A run with at least one good
  // store succeeds and only lists the others.
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message, "config-tasks.db: file is not a database");
  fs::path day = backups_dir() / "2026-03-05";
  EXPECT_EQ(rows_in(day / "config-tasks.db"), 4);
  // The marker counts what this run copied, so it says 0 although the kept copy with its 4 rows
  // lies beside it.
  EXPECT_EQ(*read_file(day / ".done"), "0\nconfig-tasks.db: file is not a database");
}

// A store deleted since keeps the day's earlier copy: a restore ignores it.
TEST_F(BackupTest, ManualBackupReplacesTheCopiesOfTheStoresItCopies) {
  make_store(dirs_.data() / "tasks.db", 1);
  make_store(dirs_.data() / "old.db", 1);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  make_store(dirs_.data() / "tasks.db", 9);
  fs::remove(dirs_.data() / "old.db");
  auto second = backups_.run_backup(at(kMorningMs + 60'000));
  ASSERT_TRUE(second.ok());
  // The summary counts the copies lying in the day's folder, not those made by this run: tasks.db
  // was copied now, old.db by the first run.
  EXPECT_EQ(second->files, 2u);
  fs::path day = backups_dir() / "2026-03-05";
  EXPECT_EQ(rows_in(day / "config-tasks.db"), 9);
  EXPECT_EQ(rows_in(day / "config-old.db"), 1);
}

// A store still there but not readable (a folder or a link in its place, a file that does not
// open or is no database) gets no new copy; the day's earlier copy of it is kept while the
// others are replaced.
TEST_F(BackupTest, AStoreNotCopiedAgainKeepsTheDaysEarlierCopy) {
  struct Case {
    const char* name;
    // Puts the unreadable thing in place of the store; false where it cannot be made here.
    std::function<bool(const fs::path&, std::unique_ptr<test::UnopenableFile>&)> spoil;
    // The failures the second run must report. A folder or a link in the store's place is passed
    // over as not being a store, so nothing is reported; a file that fails to open or read is
    // named with SQLite's message.
    std::vector<std::string> not_copied;
  };
  const Case cases[] = {
      {"a folder in its place",
       [](const fs::path& store, auto&) {
         fs::remove(store);
         return fs::create_directory(store);
       },
       {}},
      {"a link that leads nowhere",
       [](const fs::path& store, auto&) {
         fs::remove(store);
         fs::create_symlink(store.parent_path() / "moved" / "tasks.db", store);
         return true;
       },
       {}},
      {"a file that is no database",
       [](const fs::path& store, auto&) {
         put_file(store, std::string(4096, 'z'));
         return true;
       },
       {"config-tasks.db: file is not a database"}},
      {"a file that does not open",
       [](const fs::path& store, std::unique_ptr<test::UnopenableFile>& mount) {
         mount = std::make_unique<test::UnopenableFile>(store);
         return mount->ok();
       },
       {"config-tasks.db: unable to open database file"}},
  };
  std::vector<std::string> unavailable;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case works in folders of its own, not the fixture's, so one spoiled store cannot affect
    // the next case.
    test::TempAppDirs dirs;
    make_store(dirs.data() / "tasks.db", 4);
    make_store(dirs.data() / "memory.db", 2);
    Backups backups;
    ASSERT_TRUE(backups.run_backup(at(kMorningMs)).ok());
    // Only memory.db gets new content. Its copy must move from 2 to 7 rows, while the copy of
    // tasks.db must stay at the 4 rows of the first run.
    make_store(dirs.data() / "memory.db", 7);
    // Declared after dirs and so destroyed before it: whatever blocks the store is gone before the
    // temporary folders are.
    std::unique_ptr<test::UnopenableFile> mount;
    if (!c.spoil(dirs.data() / "tasks.db", mount)) {
      // A case that cannot be built on this machine is only noted, so the remaining ones still
      // run; the skip after the loop names it.
      unavailable.push_back(c.name);
      continue;
    }
    auto again = backups.run_backup(at(kMorningMs + 3600'000));
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(again->not_copied, c.not_copied);
    // The fresh copy of memory.db and the kept copy of tasks.db make 2.
    EXPECT_EQ(again->files, 2u);
    const fs::path day = backups_dir() / "2026-03-05";
    EXPECT_EQ(rows_in(day / "config-tasks.db"), 4);
    EXPECT_EQ(rows_in(day / "config-memory.db"), 7);
    EXPECT_EQ(names_in(backups_dir()), std::vector<std::string>{"2026-03-05"});
  }
  if (!unavailable.empty()) GTEST_SKIP() << "not made here: " << ::testing::PrintToString(unavailable);
}

TEST_F(BackupTest, NoStoresGivesAnEmptyDay) {
  // Having no store is a success, unlike having stores that all fail: the day's folder is made and
  // its marker says 0.
  auto summary = backups_.run_backup(at(kMorningMs));
  ASSERT_TRUE(summary.ok()) << summary.error().message;
  EXPECT_EQ(*summary, (BackupSummary{"2026-03-05", 0, 0}));
  EXPECT_EQ(*read_file(backups_dir() / "2026-03-05" / ".done"), "0\n");
}

TEST_F(BackupTest, AutomaticBackupRunsOncePerDay) {
  make_store(dirs_.data() / "tasks.db", 1);
  backups_.run_automatic_backup(at(kMorningMs));
  fs::path day = backups_dir() / "2026-03-05";
  ASSERT_TRUE(fs::exists(day / ".done"));
  make_store(dirs_.data() / "tasks.db", 6);
  // Still 2026-03-05, so the marker of the first run stops this one before it copies the 6 rows.
  backups_.run_automatic_backup(at(kMorningMs + 3600'000));
  EXPECT_EQ(rows_in(day / "config-tasks.db"), 1) << "the day already has its marker";
  // 86400'000 ms is one full day, so the date becomes 2026-03-06, which has no marker yet.
  backups_.run_automatic_backup(at(kMorningMs + 86400'000));
  EXPECT_EQ(rows_in(backups_dir() / "2026-03-06" / "config-tasks.db"), 6);
  auto log = read_file(dirs_.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  backup: 1 database(s) copied to " + (backups_dir() / "2026-03-06").string()),
            std::string::npos);
}

// A store that cannot be read fails once a day, not every hour.
TEST_F(BackupTest, AutomaticBackupWithoutACopyStillMarksTheDay) {
  put_file(dirs_.data() / "tasks.db", std::string(4096, 'z'));
  backups_.run_automatic_backup(at(kMorningMs));
  const fs::path day = backups_dir() / "2026-03-05";
  EXPECT_EQ(*read_file(day / ".done"), "0\nconfig-tasks.db: file is not a database");
  auto log = read_file(dirs_.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  // The automatic run has no caller to return an error to, so the log is where the failure shows:
  // one line with the reason and one with the count 0.
  EXPECT_NE(log->find("ui  backup: config-tasks.db: file is not a database"), std::string::npos);
  EXPECT_NE(log->find("ui  backup: 0 database(s) copied to " + day.string()), std::string::npos);
  // The unreadable file has to go first: make_store opens what is already there and could not
  // create its table in it.
  fs::remove(dirs_.data() / "tasks.db");
  make_store(dirs_.data() / "tasks.db", 2);
  backups_.run_automatic_backup(at(kMorningMs + 3600'000));
  EXPECT_FALSE(fs::exists(day / "config-tasks.db")) << "the day already has its marker";
  backups_.run_automatic_backup(at(kMorningMs + 86400'000));
  EXPECT_EQ(rows_in(backups_dir() / "2026-03-06" / "config-tasks.db"), 2);
}

TEST_F(BackupTest, PruneKeepsSevenDaysAndTheNewestSafetyCopy) {
  fs::path dir = backups_dir();
  // Eight days are one more than is kept, so the oldest, 2026-02-01, has to go. The file put into
  // it shows that a folder with content is removed too.
  for (int d = 1; d <= 8; ++d) fs::create_directories(dir / fmt::format("2026-02-{:02}", d));
  put_file(dir / "2026-02-01" / "anything", "x");
  // The newest copy stands in the middle, and the last one created is older by its name. Only
  // comparing names picks the right one: 2026-02-03-000000 comes after 2026-02-02-235959.
  for (auto name : {"pre-restore-2026-02-01-010101", "pre-restore-2026-02-03-000000", "pre-restore-2026-02-02-235959"})
    fs::create_directories(dir / name);
  // Matches neither name pattern, so it is left alone and takes no place among the seven days.
  fs::create_directories(dir / "notes");
  prune_backups(dir);
  EXPECT_EQ(names_in(dir), (std::vector<std::string>{"2026-02-02", "2026-02-03", "2026-02-04", "2026-02-05",
                                                      "2026-02-06", "2026-02-07", "2026-02-08", "notes",
                                                      "pre-restore-2026-02-03-000000"}));
  // Pruning again must find nothing more to remove: 7 days, 1 safety copy and notes make 9 names.
  prune_backups(dir);
  EXPECT_EQ(names_in(dir).size(), 9u) << "seven days and one safety copy stay";
}

TEST_F(BackupTest, ListShowsDayFoldersNewestFirst) {
  EXPECT_TRUE(list_backups().empty());
  fs::path dir = backups_dir();
  fs::create_directories(dir / "2026-01-02");
  put_file(dir / "2026-01-02" / "config-a.db", "12345");
  // The marker counts neither as a file nor in the size: this day is listed with 1 file of 5
  // bytes.
  put_file(dir / "2026-01-02" / ".done", "1\n");
  // A day without copies and without a marker is still listed, with zeros.
  fs::create_directories(dir / "2026-01-09");
  // Two entries that must not be listed: this name lacks the two-digit month, and 2026-01-03 below
  // is a file.
  fs::create_directories(dir / "2026-1-10");
  put_file(dir / "2026-01-03", "not a folder");
  auto list = list_backups();
  EXPECT_EQ(list, (std::vector<BackupSummary>{{"2026-01-09", 0, 0}, {"2026-01-02", 1, 5}}));
}

TEST_F(BackupTest, RestorePutsTheDayBackAndKeepsASafetyCopy) {
  make_store(dirs_.data() / "tasks.db", 3);
  make_store(dirs_.data() / "memory.db", 2);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  // A connection of another part stays open across the restore.
  auto open = Db::open(dirs_.data() / "tasks.db");
  ASSERT_TRUE(open.ok());
  // After the backup the stores change in three ways: tasks.db gets 10 rows in the same file,
  // new.db appears without a copy in the day, and memory.db is deleted and made again as another
  // file.
  make_store(dirs_.data() / "tasks.db", 10);
  make_store(dirs_.data() / "new.db", 1);
  fs::remove(dirs_.data() / "memory.db");
  make_store(dirs_.data() / "memory.db", 7);

  auto restored = backups_.restore_backup("2026-03-05", at(kMorningMs + 7200'000));
  ASSERT_TRUE(restored.ok()) << restored.error().message;
  EXPECT_EQ(*restored, 2u);
  EXPECT_EQ(rows_in(dirs_.data() / "tasks.db"), 3);
  EXPECT_EQ(rows_in(dirs_.data() / "memory.db"), 2);
  EXPECT_EQ(rows_in(dirs_.data() / "new.db"), 1) << "a store without a copy is untouched";
  // Uses the connection opened before the restore. Seeing 3 rows shows that the data was written
  // into the existing database; a new file moved over the old one would leave this connection
  // reading the old rows.
  auto st = open->prepare("SELECT count(*) FROM t");
  ASSERT_TRUE(st.ok());
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_EQ(st->int64(0), 3) << "the open connection sees the restored data";
  // The name carries the time of the restore: 09:04:07 plus 7200'000 ms, which is two hours, gives
  // 110407.
  fs::path safety = backups_dir() / "pre-restore-2026-03-05-110407";
  // The safety copy is taken before anything is overwritten, so it holds the 10 rows and not the
  // restored 3.
  EXPECT_EQ(rows_in(safety / "config-tasks.db"), 10);
  EXPECT_FALSE(fs::exists(safety / ".done"));
  auto log = read_file(dirs_.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  backup: restored 2 database(s) from 2026-03-05"), std::string::npos);
}

TEST_F(BackupTest, RestoreIgnoresCopiesOfStoresThatNoLongerExist) {
  make_store(dirs_.data() / "gone.db", 3);
  make_store(dirs_.data() / "tasks.db", 3);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  fs::remove(dirs_.data() / "gone.db");
  // The day holds copies of both stores, but a restore writes only over stores that exist now. So
  // it counts 1 and does not bring gone.db back.
  auto restored = backups_.restore_backup("2026-03-05", at(kMorningMs + 1000));
  ASSERT_TRUE(restored.ok());
  EXPECT_EQ(*restored, 1u);
  EXPECT_FALSE(fs::exists(dirs_.data() / "gone.db"));
}

TEST_F(BackupTest, RestoreRefusals) {
  make_store(dirs_.data() / "tasks.db", 3);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  // Each string misses the exact form of a day: a one-digit month, path parts before or after,
  // slashes, nothing at all, a trailing space. The name becomes a path under the backups folder,
  // and ../2026-03-05 would lead out of it.
  for (const char* day : {"2026-3-05", "../2026-03-05", "2026-03-05/..", "2026/03/05", "", "2026-03-05 "}) {
    auto r = backups_.restore_backup(day);
    ASSERT_FALSE(r.ok()) << day;
    EXPECT_EQ(r.error().message, "Pick one of the listed days.") << day;
  }
  // Well formed, but there is no such folder, hence the other message.
  auto gone = backups_.restore_backup("2026-01-01");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message, "That backup no longer exists.");
}

// A link put in place of the backups folder leads nowhere: nothing is copied through it,
// listed from it or restored from it, and its target stays as it was.
TEST_F(BackupTest, ALinkedBackupsFolderIsNotFollowed) {
  make_store(dirs_.data() / "tasks.db", 3);
  const fs::path elsewhere = dirs_.root().path() / "elsewhere";
  // A believable day with 9 rows waits behind the link. If the link were followed, the list would
  // show 2026-03-04, or the restore would turn the 3 rows of tasks.db into 9.
  make_store(elsewhere / "2026-03-04" / "config-tasks.db", 9);
  // Has to come before any backup runs, because create_symlink fails when the name is already
  // taken.
  fs::create_symlink(elsewhere, backups_dir());

  auto made = backups_.run_backup(at(kMorningMs));
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.error().message,
            fmt::format("The folder {} is a link or a file, so nothing is written there.", backups_dir().string()));
  // The automatic run returns nothing to check, so the unchanged content of elsewhere is the proof
  // that it wrote nothing either.
  backups_.run_automatic_backup(at(kMorningMs));
  EXPECT_EQ(names_in(elsewhere), std::vector<std::string>{"2026-03-04"});
  EXPECT_TRUE(list_backups().empty());
  auto restored = backups_.restore_backup("2026-03-04", at(kMorningMs));
  ASSERT_FALSE(restored.ok());
  EXPECT_EQ(restored.error().message, "That backup no longer exists.");
  EXPECT_EQ(rows_in(dirs_.data() / "tasks.db"), 3);
}

TEST_F(BackupTest, RestoreGoesOnPastAStoreThatCannotBeCopiedAside) {
  make_store(dirs_.data() / "tasks.db", 3);
  make_store(dirs_.data() / "memory.db", 2);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  make_store(dirs_.data() / "tasks.db", 8);
  make_store(dirs_.data() / "memory.db", 5);
  // Added after the backup, so the day has no copy of it. It fails only when the current stores
  // are copied aside, and the two stores that do have copies are still restored.
  put_file(dirs_.data() / "broken.db", std::string(4096, 'z'));
  // One second after 09:04:07, which gives the safety folder its 090408.
  auto r = backups_.restore_backup("2026-03-05", at(kMorningMs + 1000));
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(*r, 2u);
  EXPECT_EQ(rows_in(dirs_.data() / "tasks.db"), 3);
  EXPECT_EQ(rows_in(dirs_.data() / "memory.db"), 2);
  // Every store that could be read was copied aside; the one that could not is named.
  const fs::path safety = backups_dir() / "pre-restore-2026-03-05-090408";
  EXPECT_EQ(names_in(safety), (std::vector<std::string>{"config-memory.db", "config-tasks.db"}));
  EXPECT_EQ(rows_in(safety / "config-tasks.db"), 8);
  auto log = read_file(dirs_.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  backup: not copied aside before the restore: config-broken.db: file is not a database"),
            std::string::npos);
}

TEST_F(BackupTest, RestoreCannotRunWhileABackupRuns) {
  make_store(dirs_.data() / "tasks.db", 3);
  ASSERT_TRUE(backups_.run_backup(at(kMorningMs)).ok());
  // A writer holds the store, so the next backup waits inside its copy.
  auto writer = Db::open(dirs_.data() / "tasks.db");
  ASSERT_TRUE(writer.ok());
  ASSERT_TRUE(writer->exec("BEGIN EXCLUSIVE").ok());
  auto running = std::async(std::launch::async, [this] { return backups_.run_backup(at(kMorningMs + 1000)); });
  // Gives the other thread time to get into its backup before the restore is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The restore has to refuse at once. If it waited for the backup, this thread would never reach
  // the COMMIT that lets the backup go on.
  auto r = backups_.restore_backup("2026-03-05", at(kMorningMs + 2000));
  // The lock is released and the backup awaited before r is checked. A failed ASSERT on r any
  // earlier would leave the test while writer still holds the store, and the destructor of running
  // would wait for the blocked backup.
  ASSERT_TRUE(writer->exec("COMMIT").ok());
  ASSERT_TRUE(running.get().ok());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "A backup is being made right now. Try the restore again when it has finished.");
  EXPECT_EQ(rows_in(dirs_.data() / "tasks.db"), 3);
}

}  // namespace
}  // namespace qv::settings
