/*
 * Drives the opening of the shared memory store against real SQLite files in temporary folders and
 * checks what it leaves on disk and in memory. A test first puts a file into a starting state,
 * with make_fixture for older versions or seed for the current one, then opens the store and reads
 * back through its connection or through one_text. Migration, category mapping, retention and
 * model changes are all handled during the opening, so rows must be written before the opening
 * under test. Where age matters, fixed_clock supplies the time.
 */
#include <gtest/gtest.h>
#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "app/core/sqlite.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/shared_memory.h"
#include "tests/support/temp_dir.h"

namespace qv::shared_memory {
namespace {

namespace fs = std::filesystem;

// One day in milliseconds, the unit of the clock: 24 * 60 * 60 * 1000.
constexpr std::uint64_t kDay = 86'400'000;
constexpr std::uint64_t kNow = 1'800'000'000'000;

// The lambda can use kNow without capturing it because it is a constant expression, and every call
// returns the same instant, so tests can place rows exactly on a time limit.
Clock fixed_clock() { return Clock{.now_ms = [] { return kNow; }}; }

// The shape of a file written before the source-position columns existed.
constexpr std::string_view kOldSchema = R"SQL(
CREATE TABLE shared_policy (id INTEGER PRIMARY KEY CHECK(id=1), document TEXT NOT NULL);
CREATE TABLE shared_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE shared_memories (id INTEGER PRIMARY KEY, harness_id TEXT NOT NULL, project_id TEXT NOT NULL,
  organization TEXT NOT NULL, session_id TEXT NOT NULL, source TEXT NOT NULL, category TEXT NOT NULL,
  text TEXT NOT NULL, subject TEXT NOT NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL,
  expires_at INTEGER, version INTEGER NOT NULL, supersedes INTEGER, active INTEGER NOT NULL);
CREATE TABLE shared_origins (memory_id INTEGER NOT NULL REFERENCES shared_memories(id) ON DELETE CASCADE,
  harness_id TEXT NOT NULL, source TEXT NOT NULL, session_id TEXT NOT NULL, turn_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL, revision TEXT NOT NULL, PRIMARY KEY(memory_id, harness_id, source, turn_id));
CREATE TABLE shared_vectors (memory_id INTEGER PRIMARY KEY REFERENCES shared_memories(id) ON DELETE CASCADE,
  vector BLOB NOT NULL);
CREATE TABLE shared_checkpoints (harness_id TEXT NOT NULL, source TEXT NOT NULL, revision TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0, synced_at INTEGER NOT NULL, PRIMARY KEY(harness_id, source));
CREATE TABLE shared_turns (harness_id TEXT NOT NULL, source TEXT NOT NULL, turn_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL, PRIMARY KEY(harness_id, source, turn_id));
CREATE VIRTUAL TABLE shared_fts USING fts5(text,content='shared_memories',content_rowid='id',tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER shared_insert AFTER INSERT ON shared_memories BEGIN
  INSERT INTO shared_fts(rowid,text) VALUES(new.id,new.text); END;
CREATE TRIGGER shared_delete AFTER DELETE ON shared_memories BEGIN
  INSERT INTO shared_fts(shared_fts,rowid,text) VALUES('delete',old.id,old.text); END;
)SQL";

// Rows every fixture holds: memory 1 with an origin, memory 2 an orphan, memory 3 of the
// old task-state category, memory 4 a semantic preference.
constexpr std::string_view kOldRows = R"SQL(
INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,created_at,updated_at,expires_at,version,supersedes,active)
VALUES (1,'claude','p','local','s1','/t/a.jsonl','decisions','We use Postgres','decisions:x',10,100,NULL,1,NULL,1),
       (2,'claude','p','local','s1','/t/a.jsonl','semantic','Orphan fact','semantic:y',10,100,NULL,1,NULL,1),
       (3,'claude','p','local','s1','/t/a.jsonl','task-state','Fixing the build','task-state:z',10,100,NULL,1,NULL,1),
       (4,'claude','p','local','s1','/t/a.jsonl','semantic','Tabs over spaces','preferences:w',10,100,NULL,1,NULL,1);
INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision)
VALUES (1,'claude','/t/a.jsonl','s1','t1','f','r'), (3,'claude','/t/a.jsonl','s1','t3','f','r'),
       (4,'claude','/t/a.jsonl','s1','t4','f','r');
INSERT INTO shared_checkpoints(harness_id,source,revision,deleted,synced_at)
VALUES ('claude','/t/a.jsonl','rev1',0,1), ('quonvelli','live:own','rev2',0,1), ('claude','/t/gone.jsonl','rev3',1,1);
INSERT INTO shared_turns(harness_id,source,turn_id,fingerprint)
VALUES ('claude','/t/a.jsonl','t1','f'), ('quonvelli','live:own','l1','f');
INSERT INTO shared_meta(key,value) VALUES ('vector_model','someone/else@0:q8:mean:normalized:384'),
  ('extractor_revision','2026-11-16-purpose-subjects');
)SQL";

// Has to name the same file that open_shared_memory_store picks by itself, since the tests prepare
// and inspect the database through this path.
fs::path store_path(const test::TempAppDirs& dirs) { return dirs.data() / "shared-memory.db"; }

// Builds a file that looks like one left by the given version. Below 3 it runs the old schema by
// hand; from 3 on it lets the store create the current schema and stamps the older number on it. A
// failed assertion here ends just this helper, not the test that called it.
void make_fixture(const fs::path& file, int version) {
  fs::create_directories(file.parent_path());
  auto db = Db::open(file);
  ASSERT_TRUE(db.ok());
  if (version < 3) {
    ASSERT_TRUE(db->exec(kOldSchema).ok());
  } else {
    // From version 3 on the columns exist; the current schema is the fixture's shape.
    auto current = open_shared_memory_store();
    ASSERT_TRUE(current.ok()) << current.error().message;
    // The opening has already written vector_model and extractor_revision. kOldRows inserts the
    // same keys, and key is the primary key, so the inserts would fail if these rows stayed.
    ASSERT_TRUE(db->exec("DELETE FROM shared_meta").ok());
  }
  // The inserts name their columns, so the same rows fit both the old tables and the current ones,
  // where the newer columns take their defaults.
  ASSERT_TRUE(db->exec(kOldRows).ok());
  if (version >= 3) {
    // 7 is a value no migration step produces, so the test can tell a kept sequence (7) from a
    // reset one (-1) and from a newly added column (0).
    ASSERT_TRUE(db->exec("UPDATE shared_turns SET source_seq=7; UPDATE shared_memories SET source_at=100").ok());
    ASSERT_TRUE(db->exec("UPDATE shared_origins SET source_at=100").ok());
    ASSERT_TRUE(db->exec("UPDATE shared_memories SET harness_id='claude'").ok());
  }
  // Must come last: for versions 3 and up the store opened above has stamped the file as 5, and
  // this puts the older number back.
  ASSERT_TRUE(db->exec("PRAGMA user_version=" + std::to_string(version)).ok());
}

std::string one_text(const fs::path& file, const std::string& sql) {
  auto db = Db::open(file);
  auto st = db->prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  auto row = st->step();
  if (!row.ok() || !*row) return "<none>";
  return st->is_null(0) ? "<null>" : st->text(0);
}

TEST(SharedMemoryStore, AMissingFileBecomesAnEmptyCurrentStore) {
  test::TempAppDirs dirs;
  auto store = open_shared_memory_store(fixed_clock());
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_EQ(store->revision, 0u);
  EXPECT_TRUE(store->discovered.empty());
  EXPECT_EQ(store->preferences, Preferences{});
  // These settings belong to a connection, not to the file, so they have to be read through the
  // store's own connection. Without foreign_keys SQLite ignores the ON DELETE CASCADE clauses that
  // remove origins and vectors along with their memory.
  EXPECT_EQ(*store->connection.read_int("PRAGMA busy_timeout"), 2000);
  EXPECT_EQ(*store->connection.read_int("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*store->connection.read_int("PRAGMA secure_delete"), 1);
  // The first star unwraps the result and the second the optional row value.
  EXPECT_EQ(**store->connection.read_text("PRAGMA journal_mode"), "delete");

  const auto file = store_path(dirs);
  EXPECT_EQ(one_text(file, "PRAGMA user_version"), "5");
  EXPECT_EQ(one_text(file, "SELECT value FROM shared_meta WHERE key='vector_model'"), kVectorModel);
  EXPECT_EQ(kVectorModel.size(), 108u);
  EXPECT_EQ(one_text(file, "SELECT value FROM shared_meta WHERE key='extractor_revision'"),
            "2026-11-16-purpose-subjects");
  // A new store has no policy row; the default preferences checked above stand in for it until
  // something is saved.
  EXPECT_EQ(one_text(file, "SELECT count(*) FROM shared_policy"), "0");
  // The list holds sixteen names of tables, triggers and indexes, so one that was not created
  // brings the count to 15.
  EXPECT_EQ(one_text(file,
                     "SELECT count(*) FROM sqlite_master WHERE name IN ('shared_policy','shared_meta',"
                     "'shared_memories','shared_origins','shared_vectors','shared_checkpoints','shared_turns',"
                     "'shared_suppressed_turns','shared_audit','shared_fts','shared_insert','shared_delete',"
                     "'shared_update','shared_scope','shared_context_scope','shared_origin_source')"),
            "16");
}

TEST(SharedMemoryStore, FullTextIndexFollowsTheMemories) {
  test::TempAppDirs dirs;
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok());
  auto& db = store->connection;
  ASSERT_TRUE(db.exec("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,"
                      "text,subject,created_at,updated_at,version,active) VALUES(1,'h','p','o','s','src','semantic',"
                      "'Café au lait','semantic:a',1,1,1,1)")
                  .ok());
  // The tokenizer removes diacritics, so a search for the unaccented word finds "Café". The insert
  // trigger did the indexing; no statement here writes to shared_fts.
  EXPECT_EQ(*db.read_int("SELECT count(*) FROM shared_fts WHERE shared_fts MATCH 'cafe'"), 1);
  // The index does not store the text itself, so an update has to remove the old words and add the
  // new ones. If the trigger did just the second half, "cafe" would still match a row that now
  // says "Green tea".
  ASSERT_TRUE(db.exec("UPDATE shared_memories SET text='Green tea' WHERE id=1").ok());
  EXPECT_EQ(*db.read_int("SELECT count(*) FROM shared_fts WHERE shared_fts MATCH 'cafe'"), 0);
  EXPECT_EQ(*db.read_int("SELECT count(*) FROM shared_fts WHERE shared_fts MATCH 'tea'"), 1);
  ASSERT_TRUE(db.exec("DELETE FROM shared_memories WHERE id=1").ok());
  EXPECT_EQ(*db.read_int("SELECT count(*) FROM shared_fts WHERE shared_fts MATCH 'tea'"), 0);
}

// One starting version and what the migration should leave behind. Values that are numbers in the
// database are strings here because they are compared with what one_text returns. GoogleTest finds
// PrintTo through the type and uses it to show the version in a failure message.
struct VersionCase {
  int start;
  bool orphan_pruned;       // below 3
  std::string disk_revision;  // non-live, not deleted checkpoint
  std::string live_revision;  // live checkpoint: reset only below 4
  std::string disk_turn_seq;  // non-live turn: -1 below 4
  std::string live_turn_seq;  // live turn: never reset
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << "user_version " << c.start; }
};

class SharedMemoryMigration : public ::testing::TestWithParam<VersionCase> {};

// Runs the same checks for every starting version; what differs between versions comes from the
// parameter, while the plain literals below hold for all of them.
TEST_P(SharedMemoryMigration, BringsEachOlderVersionUpToFive) {
  const auto c = GetParam();
  test::TempAppDirs dirs;
  const auto file = store_path(dirs);
  make_fixture(file, c.start);

  auto store = open_shared_memory_store(fixed_clock());
  ASSERT_TRUE(store.ok()) << store.error().message;
  // Assigning an error destroys the store held in the result, and its connection with it.
  store = fail("closed");  // release the connection before reading the file

  EXPECT_EQ(one_text(file, "PRAGMA user_version"), "5");
  // Memory 2 has no row in shared_origins. The pruning that removes such orphans runs for files
  // below version 3; from 3 on the row survives the opening.
  EXPECT_EQ(one_text(file, "SELECT count(*) FROM shared_memories WHERE id=2"), c.orphan_pruned ? "0" : "1");
  EXPECT_EQ(one_text(file, "SELECT revision FROM shared_checkpoints WHERE source='/t/a.jsonl'"), c.disk_revision);
  EXPECT_EQ(one_text(file, "SELECT revision FROM shared_checkpoints WHERE source='live:own'"), c.live_revision);
  // This checkpoint is marked deleted, and the reset passes over it: its revision stays the same
  // from every version.
  EXPECT_EQ(one_text(file, "SELECT revision FROM shared_checkpoints WHERE source='/t/gone.jsonl'"), "rev3");
  EXPECT_EQ(one_text(file, "SELECT source_seq FROM shared_turns WHERE source='/t/a.jsonl'"), c.disk_turn_seq);
  EXPECT_EQ(one_text(file, "SELECT source_seq FROM shared_turns WHERE source='live:own'"), c.live_turn_seq);
  // The fixture stored another model's name, so finding the current one shows that the opening
  // replaced it.
  EXPECT_EQ(one_text(file, "SELECT value FROM shared_meta WHERE key='vector_model'"), kVectorModel);
  // The retention purge, run before every snapshot and in every sync, finds its rows through
  // indexes instead of reading every memory, in old files too.
  {
    auto db = Db::open(file);
    ASSERT_TRUE(db.ok());
    // EXPLAIN QUERY PLAN describes the statement without deleting anything, so the parameters can
    // stay unbound. Keep the WHERE clause in step with the real purge: which index SQLite can use
    // depends on how the expressions are written.
    auto plan = db->prepare(
        "EXPLAIN QUERY PLAN DELETE FROM shared_memories WHERE MAX(indexed_at,used_at) <= ?1 OR (expires_at IS NOT "
        "NULL AND expires_at <= ?2)");
    ASSERT_TRUE(plan.ok());
    // Each row of the plan is one step, and column 3 holds its description.
    std::string steps;
    while (*plan->step()) steps += plan->text(3) + "|";
    EXPECT_NE(steps.find("shared_freshness"), std::string::npos) << steps;
    EXPECT_NE(steps.find("shared_expiry"), std::string::npos) << steps;
    // SQLite describes a walk through a whole table or index as SCAN and a lookup as SEARCH. Both
    // halves of the OR need an index, because one half without it would force a scan of all
    // memories.
    EXPECT_EQ(steps.find("SCAN"), std::string::npos) << steps;
  }
  // Categories are mapped at every start.
  EXPECT_EQ(one_text(file, "SELECT category FROM shared_memories WHERE id=1"), "semantic");
  EXPECT_EQ(one_text(file, "SELECT category FROM shared_memories WHERE id=3"), "working");
  // Memory 4 was already in a current category, semantic; the preferences: prefix of its subject
  // is what moves it to procedural.
  EXPECT_EQ(one_text(file, "SELECT category FROM shared_memories WHERE id=4"), "procedural");
  // The old schema has none of these columns, so for versions 0 to 2 the opening must have added
  // them. For later versions this confirms that they are still there.
  for (auto column : {"source_at", "indexed_at", "source_seq", "used_at", "source_turn_id"})
    EXPECT_NE(one_text(file, std::string("SELECT count(*) FROM pragma_table_info('shared_memories') WHERE name='") +
                                 column + "'"),
              "0")
        << column;
  // The fixture's origins say nothing about who spoke, so the column's value for them is "unknown"
  // and not a guess.
  EXPECT_EQ(one_text(file, "SELECT role FROM shared_origins WHERE memory_id=1"), "unknown");
}

// Two limits show in the table. Pruning ends at 3, and the resets end at 4. From 3, the disk turn
// goes from 7 to -1 while the live turn keeps 7; from 4 and 5, revisions and sequences all stay.
// The last lambda names the cases from_0 to from_5, using just the letters, digits and underscores
// that test names allow.
INSTANTIATE_TEST_SUITE_P(Versions, SharedMemoryMigration,
                         ::testing::Values(VersionCase{0, true, "", "", "-1", "0"}, VersionCase{1, true, "", "", "-1", "0"},
                                           VersionCase{2, true, "", "", "-1", "0"},
                                           VersionCase{3, false, "", "", "-1", "7"},
                                           VersionCase{4, false, "rev1", "rev2", "7", "7"},
                                           VersionCase{5, false, "rev1", "rev2", "7", "7"}),
                         [](const auto& info) { return "from_" + std::to_string(info.param.start); });

// Reads the whole file in binary mode so that no byte is translated. A file that cannot be opened
// yields an empty string, which is why the caller first checks that the result is not empty.
std::string file_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(SharedMemoryStore, ReopeningACurrentFileLeavesItUntouchedUntilARowNeedsMapping) {
  test::TempAppDirs dirs;
  const auto file = store_path(dirs);
  {
    auto store = open_shared_memory_store(fixed_clock());
    ASSERT_TRUE(store.ok()) << store.error().message;
    // Five rows, each with a category and subject that the mapping accepts as they are, including
    // a preferences: subject that is already procedural. An opening that rewrote even one of them
    // would change the file.
    ASSERT_TRUE(store->connection
                    .exec("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,"
                          "text,subject,created_at,updated_at,expires_at,version,active) VALUES "
                          "(1,'h','p','o','s','src','semantic','a','semantic:1',1,1,NULL,1,1),"
                          "(2,'h','p','o','s','src','procedural','b','preferences:2',1,1,NULL,1,1),"
                          "(3,'h','p','o','s','src','working','c','working:3',1,1,NULL,1,1),"
                          "(4,'h','p','o','s','src','context','d','context:4',1,1,NULL,1,1),"
                          "(5,'h','p','o','s','src','episodic','e','episodic:5',1,1,NULL,1,1)")
                    .ok());
  }
  const std::string before = file_bytes(file);
  ASSERT_FALSE(before.empty());
  // Two openings, so the second also starts from a file that the first has merely reopened.
  for (int i = 0; i < 2; ++i) {
    auto store = open_shared_memory_store(fixed_clock());
    ASSERT_TRUE(store.ok()) << store.error().message;
  }
  // Not even the change counter moves: nothing was written.
  EXPECT_EQ(file_bytes(file), before);
  EXPECT_FALSE(fs::exists(file.string() + "-journal"));

  // A row of an old category in a current file is still mapped at the next opening.
  {
    auto db = Db::open(file);
    ASSERT_TRUE(db.ok());
    // One row for each kind of mapping: an old category name (outcomes becomes episodic) and a
    // semantic row whose subject says preferences (becomes procedural). The file stays at version
    // 5, so the mapping cannot depend on a version step.
    ASSERT_TRUE(db->exec("UPDATE shared_memories SET category='outcomes' WHERE id=5; "
                         "UPDATE shared_memories SET category='semantic' WHERE id=2")
                    .ok());
  }
  {
    auto store = open_shared_memory_store(fixed_clock());
    ASSERT_TRUE(store.ok()) << store.error().message;
  }
  // The inner query sorts by id first so that the categories are joined in a known order.
  EXPECT_EQ(one_text(file, "SELECT group_concat(category) FROM (SELECT category FROM shared_memories ORDER BY id)"),
            "semantic,procedural,working,context,episodic");
  EXPECT_EQ(one_text(file, "PRAGMA user_version"), "5");
}

TEST(SharedMemoryStore, TheOldestFilesExpireTheirWorkingMemoriesAndFillTheNewColumns) {
  test::TempAppDirs dirs;
  const auto file = store_path(dirs);
  make_fixture(file, 1);
  {
    auto store = open_shared_memory_store(fixed_clock());
    ASSERT_TRUE(store.ok()) << store.error().message;
  }
  // Memory 3 was a task-state row with no expiry. It becomes a working memory that expired at 0,
  // so the first purge with shared memory enabled would take it. Here there is no policy, sharing
  // is off, and the row is still present to be read.
  EXPECT_EQ(one_text(file, "SELECT expires_at FROM shared_memories WHERE id=3"), "0");
  EXPECT_EQ(one_text(file, "SELECT expires_at FROM shared_memories WHERE id=1"), "<null>");
  // 100 is the row's updated_at, not its created_at (10) and not the clock's time, so an old
  // memory does not look newly indexed after the upgrade.
  EXPECT_EQ(one_text(file, "SELECT indexed_at FROM shared_memories WHERE id=1"), "100");
  // Memory 1 was realigned with its origin during pruning and its chain renumbered.
  EXPECT_EQ(one_text(file, "SELECT version||','||active FROM shared_memories WHERE id=1"), "1,1");
}

// The version is checked before anything is written. With "future" as the sole name in
// sqlite_master, not even the schema batch has run, and the newer program finds its file as it
// left it.
TEST(SharedMemoryStore, ANewerVersionIsRefusedAndLeftAsItWas) {
  test::TempAppDirs dirs;
  const auto file = store_path(dirs);
  fs::create_directories(file.parent_path());
  {
    auto db = Db::open(file);
    ASSERT_TRUE(db->exec("CREATE TABLE future(x); PRAGMA user_version=6").ok());
  }
  auto store = open_shared_memory_store();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "This shared memory store requires a newer version of Quonvelli.");
  EXPECT_EQ(one_text(file, "PRAGMA user_version"), "6");
  EXPECT_EQ(one_text(file, "SELECT group_concat(name) FROM sqlite_master"), "future");
}

TEST(SharedMemoryStore, AFailedMigrationLeavesOnlyTheSchemaBatch) {
  test::TempAppDirs dirs;
  const auto file = store_path(dirs);
  fs::create_directories(file.parent_path());
  {
    auto db = Db::open(file);
    // A checkpoint table without its `deleted` column makes the version step fail.
    ASSERT_TRUE(db->exec("CREATE TABLE shared_checkpoints (harness_id TEXT, source TEXT, revision TEXT, synced_at "
                         "INTEGER); CREATE TABLE shared_memories (id INTEGER PRIMARY KEY, harness_id TEXT NOT NULL, "
                         "project_id TEXT NOT NULL, organization TEXT NOT NULL, session_id TEXT NOT NULL, source TEXT "
                         "NOT NULL, category TEXT NOT NULL, text TEXT NOT NULL, subject TEXT NOT NULL, created_at "
                         "INTEGER NOT NULL, updated_at INTEGER NOT NULL, expires_at INTEGER, version INTEGER NOT NULL, "
                         "supersedes INTEGER, active INTEGER NOT NULL); INSERT INTO shared_memories VALUES(1,'h','p',"
                         "'o','s','src','outcomes','t','s',1,1,NULL,1,NULL,1); PRAGMA user_version=2")
                    .ok());
  }
  auto store = open_shared_memory_store();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "The private shared memory store could not complete this operation.");
  // The version number, the category and the missing source_at column together show that the step
  // was undone as a whole. The next opening starts again from version 2.
  EXPECT_EQ(one_text(file, "PRAGMA user_version"), "2");
  EXPECT_EQ(one_text(file, "SELECT category FROM shared_memories"), "outcomes");
  EXPECT_EQ(one_text(file, "SELECT count(*) FROM pragma_table_info('shared_memories') WHERE name='source_at'"), "0");
  // The schema batch is committed before the version step, so the tables it creates remain after
  // the failure.
  EXPECT_EQ(one_text(file, "SELECT count(*) FROM sqlite_master WHERE name='shared_audit'"), "1");
}

// Opening such a file can succeed, because SQLite reads the header lazily; the error comes with
// the first statement. The inner braces close the stream so that all 4096 bytes are on disk before
// the store looks at them.
TEST(SharedMemoryStore, AFileThatIsNoDatabaseGivesTheStoreSentence) {
  test::TempAppDirs dirs;
  fs::create_directories(dirs.data());
  { std::ofstream(store_path(dirs)) << std::string(4096, 'x'); }
  auto store = open_shared_memory_store();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "The private shared memory store could not complete this operation.");
}

TEST(SharedMemoryStore, ALinkAtTheStorePathIsRefused) {
  test::TempAppDirs dirs;
  fs::create_directories(dirs.data());
  const auto target = dirs.root() / "elsewhere.db";
  // Covers a link to a real database and a link to nothing. The second matters because SQLite
  // could create the target through the link.
  for (bool dangling : {false, true}) {
    // Removes the link itself and not the file it points to, so the target needs a removal of its
    // own. In the first round there is nothing to remove, which is not an error.
    fs::remove(store_path(dirs));
    fs::remove(target);
    if (!dangling) {
      auto db = Db::open(target);
      ASSERT_TRUE(db->exec("CREATE TABLE mine(x)").ok());
    }
    fs::create_symlink(target, store_path(dirs));
    auto store = open_shared_memory_store();
    ASSERT_FALSE(store.ok());
    EXPECT_EQ(store.error().message, "The shared memory database must not be a symbolic link.");
    // A missing target must not have been created, and an existing one must still hold just its
    // own table, so the refusal comes before any write through the link.
    if (dangling) {
      EXPECT_FALSE(fs::exists(target));
    } else {
      EXPECT_EQ(one_text(target, "SELECT group_concat(name) FROM sqlite_master"), "mine");
    }
  }
}

// The refusal applies to the database file, not to the folders above it: a user may keep the whole
// data folder behind a link. The file has to appear in the real folder.
TEST(SharedMemoryStore, ALinkedDataFolderStillOpens) {
  test::TempDir root;
  fs::create_directories(root / "real" / "Quonvelli");
  fs::create_directory_symlink(root / "real", root / "linked");
  test::ScopedEnv appdata("APPDATA", (root / "linked").string());
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  EXPECT_TRUE(fs::exists(root / "real" / "Quonvelli" / "shared-memory.db"));
}

TEST(SharedMemoryStore, AnUncreatableFolderIsReported) {
  test::TempDir root;
  { std::ofstream(root / "file") << "x"; }
  // APPDATA names a regular file, so no folder can be created beneath it. The failure comes before
  // SQLite is involved and has its own message.
  test::ScopedEnv appdata("APPDATA", (root / "file").string());
  auto store = open_shared_memory_store();
  ASSERT_FALSE(store.ok());
  EXPECT_EQ(store.error().message, "Could not create the private shared memory directory.");
}

// Opens the store once, which creates the schema and the meta rows, and runs the SQL in it. The
// connection closes on return, so the next opening meets these rows as data from an earlier
// session. The SQL can therefore update meta keys, but must not insert those that the opening has
// already written.
void seed(const std::string& sql) {
  auto store = open_shared_memory_store(fixed_clock());
  ASSERT_TRUE(store.ok()) << store.error().message;
  ASSERT_TRUE(store->connection.exec(sql).ok()) << sql;
}

TEST(SharedMemoryStore, ExpiredMemoriesAreRemovedOnlyWhileEnabled) {
  test::TempAppDirs dirs;
  // With a retention of 30 days, 31 days lies past the limit and 29 days within it.
  const auto old_ms = std::to_string(kNow - 31 * kDay);
  const auto fresh_ms = std::to_string(kNow - 29 * kDay);
  // Row 1 is old by both times. Row 2 was indexed 31 days ago but used 29 days ago, and the later
  // time counts. Row 3 expires exactly now, row 4 one millisecond later.
  seed("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
       "created_at,updated_at,expires_at,version,active,indexed_at,used_at) VALUES "
       "(1,'h','p','o','s','src','semantic','stale','semantic:1',1,1,NULL,1,1," + old_ms + "," + old_ms + "),"
       "(2,'h','p','o','s','src','semantic','used lately','semantic:2',1,1,NULL,1,1," + old_ms + "," + fresh_ms + "),"
       "(3,'h','p','o','s','src','working','past its expiry','working:3',1,1," + std::to_string(kNow) + ",1,1," +
       fresh_ms + "," + fresh_ms + "),"
       "(4,'h','p','o','s','src','working','due later','working:4',1,1," + std::to_string(kNow + 1) + ",1,1," +
       fresh_ms + "," + fresh_ms + ");"
       "INSERT INTO shared_policy(id,document) VALUES(1,'{\"retentionDays\":30}')");
  {
    // The stored policy sets a retention but does not enable sharing, so this opening removes
    // nothing and all four rows remain.
    auto store = open_shared_memory_store(fixed_clock());
    ASSERT_TRUE(store.ok());
    EXPECT_EQ(*store->connection.read_int("SELECT count(*) FROM shared_memories"), 4);
    // Changes the policy behind the open store's back; it takes effect at the next opening, which
    // reads the document again.
    ASSERT_TRUE(store->connection
                    .exec("UPDATE shared_policy SET document='{\"enabled\":true,\"retentionDays\":30}'")
                    .ok());
  }
  auto store = open_shared_memory_store(fixed_clock());
  ASSERT_TRUE(store.ok());
  EXPECT_TRUE(store->preferences.enabled);
  EXPECT_EQ(store->preferences.retention_days, 30u);
  // Row 1 goes for its age and row 3 for its expiry, which shows that an expiry equal to the
  // current time already counts as past.
  EXPECT_EQ(**store->connection.read_text("SELECT group_concat(id) FROM (SELECT id FROM shared_memories ORDER BY id)"),
            "2,4");
}

TEST(SharedMemoryStore, ConsentRevisionMustBeAnIntegerBelowTwoToTheFiftyThird) {
  struct Case {
    std::string stored;
    std::optional<std::uint64_t> revision;
  };
  // 9007199254740991 is 2^53 - 1, the largest value accepted; one more is refused. A leading plus
  // is allowed before digits but not alone, and a trailing letter or a number too large for 64
  // bits is refused too.
  const Case cases[] = {{"9007199254740991", 9007199254740991ull}, {"+42", 42}, {"0", 0},
                        {"9007199254740992", std::nullopt},        {"-1", std::nullopt},
                        {"12a", std::nullopt},                     {"", std::nullopt},
                        {"+", std::nullopt},                       {"99999999999999999999999", std::nullopt}};
  for (const auto& c : cases) {
    // Created inside the loop so that each case has its own file; the key can be inserted just
    // once per store.
    test::TempAppDirs dirs;
    seed("INSERT INTO shared_meta(key,value) VALUES('policy_revision','" + c.stored + "')");
    auto store = open_shared_memory_store();
    if (c.revision) {
      ASSERT_TRUE(store.ok()) << c.stored;
      EXPECT_EQ(store->revision, *c.revision) << c.stored;
    } else {
      ASSERT_FALSE(store.ok()) << c.stored;
      // An unreadable revision stops the opening. Falling back to 0 would look like a store in
      // which consent had never changed.
      EXPECT_EQ(store.error().message, "The private consent revision is unreadable; no collection was started.");
    }
  }
}

TEST(SharedMemoryStore, AnUnreadablePolicyStopsTheOpening) {
  // The documents fail in different ways: invalid JSON, a wrong type, a repeated key, a negative
  // or fractional number, a root that is not a string, and an array at the top level. None of them
  // is repaired or replaced by defaults.
  for (std::string document : {"not json", R"({"enabled":"yes"})", R"({"enabled":true,"enabled":false})",
                               R"({"retentionDays":-3})", R"({"retentionDays":1.5})",
                               R"({"harnesses":{"claude":{"roots":[1]}}})", R"([])"}) {
    test::TempAppDirs dirs;
    auto escaped = document;
    // The text goes into the SQL literal unchanged, so documents added to the list above must not
    // contain a single quote.
    seed("INSERT INTO shared_policy(id,document) VALUES(1,'" + escaped + "')");
    auto store = open_shared_memory_store();
    ASSERT_FALSE(store.ok()) << document;
    EXPECT_EQ(store.error().message, "The private shared memory policy is unreadable; no collection was started.");
  }
}

TEST(SharedMemoryStore, ThePolicyReadsWithDefaultsForMissingKeys) {
  test::TempAppDirs dirs;
  // Leaves out enabled and retentionDays and adds an unknown key. The missing ones take their
  // defaults, off and 90 days, and the unknown one is ignored, unlike the wrong types in the test
  // above, which are errors.
  seed(R"(INSERT INTO shared_policy(id,document) VALUES(1,'{"injection":true,"unknown":7,"harnesses":{"codex":{"enabled":true,"roots":["/w"]}},"projects":[{"id":"p1","harnessIds":["codex"]}]}'))");
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  const auto& p = store->preferences;
  EXPECT_TRUE(p.injection);
  EXPECT_FALSE(p.enabled);
  EXPECT_EQ(p.retention_days, 90u);
  // Checked before the lookups below, because at() throws when the key is missing.
  ASSERT_EQ(p.harnesses.count("codex"), 1u);
  EXPECT_TRUE(p.harnesses.at("codex").enabled);
  EXPECT_EQ(p.harnesses.at("codex").roots, std::vector<std::string>{"/w"});
  ASSERT_EQ(p.projects.size(), 1u);
  EXPECT_EQ(p.projects[0].harness_ids, std::vector<std::string>{"codex"});
}

// A whole discovered record, as the installation discovery stores it.
std::string discovered_record(std::string_view id, std::string_view extra = "") {
  // Doubled braces come out as single ones. The extra text lands just before the closing brace, so
  // it has to start with a comma.
  return fmt::format(R"({{"id":"{}","name":"N","detected":true,"compatible":true,"supported":true,"enabled":false,)"
                     R"("connected":false,"syncActive":false,"version":null,"locations":[],"sources":[],)"
                     R"("sessions":0,"memories":0,"note":"n"{}}})",
                     id, extra);
}

TEST(SharedMemoryStore, DiscoveryThatDoesNotReadIsAnEmptyList) {
  // In the last two lists a complete claude record is present, but a partial or repeated field
  // spoils the whole list. Unlike an unreadable policy, this does not stop the opening: the result
  // is an empty list.
  for (const std::string& stored : {std::string("{broken"), "[" + discovered_record("claude") + R"(,{"id":"pi"}])",
                                   "[" + discovered_record("claude", R"(,"note":"twice")") + "]"}) {
    test::TempAppDirs dirs;
    seed("INSERT INTO shared_meta(key,value) VALUES('discovery','" + stored + "')");
    auto store = open_shared_memory_store();
    ASSERT_TRUE(store.ok()) << store.error().message;
    EXPECT_TRUE(store->discovered.empty()) << stored;
  }
  test::TempAppDirs dirs;
  // An unknown key is accepted, and lastSync can be given or left out, so neither makes the list
  // unreadable.
  seed("INSERT INTO shared_meta(key,value) VALUES('discovery','[" + discovered_record("claude") + "," +
       discovered_record("pi", R"(,"lastSync":5,"unknown":1)") + "]')");
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok());
  ASSERT_EQ(store->discovered.size(), 2u);
  EXPECT_EQ(store->discovered[1].id, "pi");
  EXPECT_EQ(store->discovered[1].last_sync, std::optional<std::int64_t>(5));
}

TEST(SharedMemoryStore, AChangedVectorModelDropsTheStoredVectors) {
  test::TempAppDirs dirs;
  seed("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
       "created_at,updated_at,version,active) VALUES(1,'h','p','o','s','src','semantic','t','semantic:1',1,1,1,1);"
       "INSERT INTO shared_vectors(memory_id,vector) VALUES(1,x'00')");
  {
    auto store = open_shared_memory_store();
    ASSERT_TRUE(store.ok());
    // Reopening with the same model keeps the vector; this rules out that every opening clears the
    // table.
    EXPECT_EQ(*store->connection.read_int("SELECT count(*) FROM shared_vectors"), 1);
    std::string other(kVectorModel);
    other.back() = '5';  // one byte differs
    // The change is made in the open store, but the comparison with the current model happens at
    // the next opening. The vector is still there until then.
    auto st = store->connection.prepare("UPDATE shared_meta SET value=?1 WHERE key='vector_model'");
    st->bind(1, other);
    ASSERT_TRUE(st->run().ok());
  }
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok());
  // Vectors from different models cannot be compared with each other, so all of them go, and the
  // current name is written so that later openings keep new ones.
  EXPECT_EQ(*store->connection.read_int("SELECT count(*) FROM shared_vectors"), 0);
  EXPECT_EQ(**store->connection.read_text("SELECT value FROM shared_meta WHERE key='vector_model'"), kVectorModel);
}

TEST(SharedMemoryStore, AChangedExtractorRekeysDigestSubjectsAndKeepsLiveTurns) {
  test::TempAppDirs dirs;
  const std::string text = "We use Redis for session caching";
  // Produces the subject that the older scheme gave this text, so row 1 starts under a different
  // subject from row 2 although both say the same thing.
  const std::string legacy = legacy_subject("decisions", text);
  // The rows go in after the opening inside seed, and the last statement sets an older extractor
  // revision. The next opening sees the difference and works out the subjects again.
  seed("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,text,subject,"
       "created_at,updated_at,version,active,source_at) VALUES"
       "(1,'h','p','o','s','src','semantic','" + text + "','" + legacy + "',1,1,1,1,5),"
       "(2,'h','p','o','s','src','semantic','Redis is used for session caching','decisions:session caching',1,1,1,1,9);"
       "INSERT INTO shared_turns(harness_id,source,turn_id,fingerprint) VALUES('h','src','t','f'),('h','live:x','t','f');"
       "UPDATE shared_meta SET value='2025-old' WHERE key='extractor_revision'");
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok()) << store.error().message;
  auto& db = store->connection;
  EXPECT_EQ(**db.read_text("SELECT subject FROM shared_memories WHERE id=1"), "decisions:session caching");
  // The turn from src is forgotten and the one from live:x stays, matching the different treatment
  // of live sources in the migration.
  EXPECT_EQ(**db.read_text("SELECT group_concat(source) FROM shared_turns"), "live:x");
  // Both now share one chain: the older source time first, the newer one active.
  EXPECT_EQ(**db.read_text("SELECT version||','||active||','||ifnull(supersedes,'-') FROM shared_memories WHERE id=1"),
            "1,0,-");
  EXPECT_EQ(**db.read_text("SELECT version||','||active||','||supersedes FROM shared_memories WHERE id=2"), "2,1,1");
  EXPECT_EQ(**db.read_text("SELECT value FROM shared_meta WHERE key='extractor_revision'"),
            "2026-11-16-purpose-subjects");
}

TEST(SharedMemoryStore, PruningMovesAWorkingExpiryWithItsNewestOrigin) {
  test::TempAppDirs dirs;
  auto store = open_shared_memory_store();
  ASSERT_TRUE(store.ok());
  auto& db = store->connection;
  // Rows 1 and 2 differ in category and have origins newer than themselves (601000 against 1000).
  // Row 3 already agrees with its origin, and its version 7 is out of sequence on purpose.
  ASSERT_TRUE(db.exec("INSERT INTO shared_memories(id,harness_id,project_id,organization,session_id,source,category,"
                      "text,subject,created_at,updated_at,expires_at,version,active,source_at) VALUES"
                      "(1,'h','p','o','s','src','working','w','working:a',1,1000,5000,1,1,1000),"
                      "(2,'h','p','o','s','src','semantic','s','semantic:a',1,1000,5000,1,1,1000),"
                      "(3,'h','p','o','s','src','semantic','aligned','semantic:b',1,1000,NULL,7,1,1000);"
                      "INSERT INTO shared_origins(memory_id,harness_id,source,session_id,turn_id,fingerprint,revision,"
                      "source_at) VALUES(1,'h','src','s','t1','f','r',601000),(2,'h','src','s','t2','f','r',601000),"
                      "(3,'h','src','s','','f','r',1000)")
                  .ok());
  ASSERT_TRUE(prune_shared_memories(db).ok());
  // The origin is 601000 - 1000 = 600000 later than the memory, and the expiry moves by the same
  // amount: 5000 + 600000 = 605000. The working memory so keeps its original lifetime. The
  // semantic one below keeps 5000.
  EXPECT_EQ(*db.read_int("SELECT expires_at FROM shared_memories WHERE id=1"), 605000);
  EXPECT_EQ(*db.read_int("SELECT expires_at FROM shared_memories WHERE id=2"), 5000);
  EXPECT_EQ(**db.read_text("SELECT source_turn_id||','||updated_at FROM shared_memories WHERE id=1"), "t1,601000");
  // Row 3 is alone in its chain, so renumbering would have made it version 1.
  EXPECT_EQ(*db.read_int("SELECT version FROM shared_memories WHERE id=3"), 7);  // untouched, not renumbered
}

TEST(SharedMemoryRuntime, ReportsTheOpeningFailure) {
  // A runtime can be built from a failed opening; it keeps the error and hands it out later
  // instead of failing at construction.
  Runtime failed(fail(std::string(kNewerVersionError)));
  EXPECT_EQ(failed.failure(), std::optional<std::string>(std::string(kNewerVersionError)));
  // The callback itself would succeed, so the error returned here can come just from the stored
  // failure.
  auto r = failed.with_store([](SharedStore&) { return ok(); });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, kNewerVersionError);

  test::TempAppDirs dirs;
  Runtime open(open_shared_memory_store());
  EXPECT_EQ(open.failure(), std::nullopt);
  std::int64_t version = 0;
  ASSERT_TRUE(open.with_store([&](SharedStore& s) {
                    auto v = s.connection.read_int("PRAGMA user_version");
                    // The type is spelled out because a lambda without a declared return type
                    // needs the same type from each of its returns, and ok() below gives
                    // Result<void>. The number leaves through the captured variable, since the
                    // result carries no value.
                    if (!v) return Result<void>(std::move(v).error());
                    version = *v;
                    return ok();
                  }).ok());
  EXPECT_EQ(version, 5);
}

}  // namespace
}  // namespace qv::shared_memory
