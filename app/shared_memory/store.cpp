/*
 * Opens the shared memory database and returns it, with the stored settings, as a SharedStore. The
 * path is fixed: resolve the directory, open the file, check its version, apply the schema,
 * migrate, compare the vector model and extractor stamps, then load the policy, purge, and load
 * the revision and the discovery list. The order matters, because migration relies on tables the
 * schema text makes, and the purge needs the policy that was just read. Failures pass upward as
 * Result values, and the public entry point reduces them to a few fixed sentences. The StoreDb
 * readers and the audit writer below work on the same database.
 */
#include <fmt/format.h>

#include <filesystem>
#include <system_error>


#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {
namespace {

constexpr std::string_view kSchema = R"SQL(PRAGMA foreign_keys=ON; PRAGMA secure_delete=ON; PRAGMA journal_mode=DELETE;
BEGIN IMMEDIATE;
CREATE TABLE IF NOT EXISTS shared_policy (id INTEGER PRIMARY KEY CHECK(id=1), document TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shared_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS shared_memories (
  id INTEGER PRIMARY KEY,
  harness_id TEXT NOT NULL,
  project_id TEXT NOT NULL,
  organization TEXT NOT NULL,
  session_id TEXT NOT NULL,
  source TEXT NOT NULL,
  category TEXT NOT NULL,
  text TEXT NOT NULL,
  subject TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  expires_at INTEGER,
  version INTEGER NOT NULL,
  supersedes INTEGER,
  active INTEGER NOT NULL,
  source_at INTEGER NOT NULL DEFAULT 0,
  indexed_at INTEGER NOT NULL DEFAULT 0,
  source_seq INTEGER NOT NULL DEFAULT 0,
  source_turn_id TEXT NOT NULL DEFAULT '',
  used_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS shared_scope ON shared_memories(project_id, organization, active, subject);
CREATE INDEX IF NOT EXISTS shared_context_scope ON shared_memories(project_id, organization, category, active);
CREATE TABLE IF NOT EXISTS shared_origins (
  memory_id INTEGER NOT NULL REFERENCES shared_memories(id) ON DELETE CASCADE,
  harness_id TEXT NOT NULL,
  source TEXT NOT NULL,
  session_id TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  revision TEXT NOT NULL,
  source_at INTEGER NOT NULL DEFAULT 0,
  source_seq INTEGER NOT NULL DEFAULT 0,
  role TEXT NOT NULL DEFAULT 'unknown',
  PRIMARY KEY(memory_id, harness_id, source, turn_id)
);
CREATE INDEX IF NOT EXISTS shared_origin_source ON shared_origins(harness_id, source);
CREATE INDEX IF NOT EXISTS shared_subject ON shared_memories(project_id, organization, subject);
CREATE INDEX IF NOT EXISTS shared_origin_turn ON shared_origins(harness_id, source, turn_id);
CREATE TABLE IF NOT EXISTS shared_vectors (
  memory_id INTEGER PRIMARY KEY REFERENCES shared_memories(id) ON DELETE CASCADE,
  vector BLOB NOT NULL
);
CREATE TABLE IF NOT EXISTS shared_checkpoints (
  harness_id TEXT NOT NULL,
  source TEXT NOT NULL,
  revision TEXT NOT NULL,
  deleted INTEGER NOT NULL DEFAULT 0,
  synced_at INTEGER NOT NULL,
  PRIMARY KEY(harness_id, source)
);
CREATE TABLE IF NOT EXISTS shared_turns (
  harness_id TEXT NOT NULL,
  source TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  source_seq INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(harness_id, source, turn_id)
);
CREATE TABLE IF NOT EXISTS shared_suppressed_turns (
  harness_id TEXT NOT NULL,
  source TEXT NOT NULL,
  turn_id TEXT NOT NULL,
  fingerprint TEXT NOT NULL,
  PRIMARY KEY(harness_id, source, turn_id, fingerprint)
);
CREATE TABLE IF NOT EXISTS shared_audit (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  harness_id TEXT NOT NULL,
  operation TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT NOT NULL
);
CREATE VIRTUAL TABLE IF NOT EXISTS shared_fts USING fts5(text,content='shared_memories',content_rowid='id',tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS shared_insert AFTER INSERT ON shared_memories BEGIN
  INSERT INTO shared_fts(rowid,text) VALUES(new.id,new.text);
END;
CREATE TRIGGER IF NOT EXISTS shared_delete AFTER DELETE ON shared_memories BEGIN
  INSERT INTO shared_fts(shared_fts,rowid,text) VALUES('delete',old.id,old.text);
END;
CREATE TRIGGER IF NOT EXISTS shared_update AFTER UPDATE OF text ON shared_memories BEGIN
  INSERT INTO shared_fts(shared_fts,rowid,text) VALUES('delete',old.id,old.text);
  INSERT INTO shared_fts(rowid,text) VALUES(new.id,new.text);
END;
COMMIT;)SQL";

// One integer column to add to a file that lacks it. The array below is worked through from top to
// bottom, and a later fill may read an earlier column: source_at of shared_origins is copied from
// shared_memories, so that column has to be added first.
struct AddedColumn {
  std::string_view table;
  std::string_view column;
  // An SQL expression evaluated for each existing row, not a plain value: indexed_at, for
  // instance, starts as the row's own updated_at.
  std::string_view fill;
};

// Columns that older files lack, in the order they were introduced.
constexpr AddedColumn kIntegerColumns[] = {
    {"shared_memories", "source_at", "0"},
    {"shared_memories", "indexed_at", "updated_at"},
    {"shared_origins", "source_at", "(SELECT source_at FROM shared_memories m WHERE m.id=shared_origins.memory_id)"},
    {"shared_memories", "source_seq", "0"},
    {"shared_memories", "used_at", "0"},
    {"shared_origins", "source_seq", "0"},
    {"shared_turns", "source_seq", "0"},
};

// The category each stored row maps to under the current set of categories.
constexpr std::string_view kCategoryMapping = R"SQL(CASE
  WHEN category='semantic' AND subject LIKE 'preferences:%' THEN 'procedural'
  WHEN category='decisions' OR (category='episodic' AND subject LIKE 'decisions:%') THEN 'semantic'
  WHEN category='outcomes' THEN 'episodic'
  WHEN category IN ('preferences','procedures') THEN 'procedural'
  WHEN category='task-state' THEN 'working'
  WHEN category='context' THEN 'context'
  WHEN category IN ('episodic','semantic','procedural','working') THEN category
  ELSE 'semantic' END)SQL";

// Looks at the columns themselves rather than at the version number, so it does nothing on a new
// file, where the schema text has already made them. It must run inside the caller's transaction,
// since a column and its fill belong together.
Result<void> add_missing_columns(StoreDb& db) {
  for (const auto& c : kIntegerColumns) {
    auto has = db.has_column(c.table, c.column);
    if (!has) return std::move(has).error();
    if (*has) continue;
    // Table, column and fill are this file's own schema names.
    auto r = db.exec(fmt::format("ALTER TABLE {0} ADD COLUMN {1} INTEGER NOT NULL DEFAULT 0; UPDATE {0} SET {1}={2};",
                                 c.table, c.column, c.fill));
    if (!r) return r;
    // Tied to the moment source_at is added, so it happens once per file. Both category names are
    // listed because migrate renames 'task-state' to 'working' only after this function returns.
    if (c.table == "shared_memories" && c.column == "source_at") {
      if (auto e = db.exec("UPDATE shared_memories SET expires_at=0 WHERE category IN ('task-state','working')"); !e)
        return e;
    }
  }
  // The two text columns stand outside the loop, whose statement is fixed to INTEGER with a
  // default of 0. Existing rows take the default given here.
  auto turn = db.has_column("shared_memories", "source_turn_id");
  if (!turn) return std::move(turn).error();
  if (!*turn) {
    if (auto r = db.exec("ALTER TABLE shared_memories ADD COLUMN source_turn_id TEXT NOT NULL DEFAULT '';"); !r)
      return r;
  }
  auto role = db.has_column("shared_origins", "role");
  if (!role) return std::move(role).error();
  if (!*role) {
    if (auto r = db.exec("ALTER TABLE shared_origins ADD COLUMN role TEXT NOT NULL DEFAULT 'unknown';"); !r) return r;
  }
  return ok();
}

// Does all its work in one transaction, so a failure at any step returns before the commit.
// start_version is the version read before the schema ran, and the steps add up: a file at 2 takes
// both blocks below, one at 3 takes only the second, and one at 4 gets just the category mapping
// and the new version number. A new file reads 0 and runs every step over empty tables.
Result<void> migrate(StoreDb& db, std::int64_t start_version) {
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  if (auto r = add_missing_columns(db); !r) return r;
  // The retention purge runs before every snapshot and in every sync; without these it reads
  // every memory each time. Made here, once the columns they name exist in older files too.
  // A recall with a query vector reads a project's newest memories through shared_recent, in
  // order and without a lookup of each row: it holds every column that recall reads of them.
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS shared_freshness ON shared_memories(MAX(indexed_at,used_at)); "
                       "CREATE INDEX IF NOT EXISTS shared_expiry ON shared_memories(expires_at); "
                       "CREATE INDEX IF NOT EXISTS shared_recent ON shared_memories(project_id,organization,"
                       "updated_at DESC,category,active,id,indexed_at,used_at,expires_at,subject,version);");
      !r)
    return r;
  if (start_version == kSchemaVersion) {
    // A current file whose categories are all mapped already would only be rewritten with
    // the same rows and version: every opening paid a journal and three disk syncs for it.
    auto pending =
        db.read_int(fmt::format("SELECT EXISTS(SELECT 1 FROM shared_memories WHERE category IS NOT ({}))", kCategoryMapping));
    if (!pending) return std::move(pending).error();
    // Commits rather than just returning, because columns or indexes may have been made above. A
    // single row still called 'task-state' maps to 'working', differs from its stored value, makes
    // this 1 and sends the file through the full update.
    if (*pending == 0) return tx->commit();
  }
  if (auto r = db.exec(fmt::format("UPDATE shared_memories SET category={}; PRAGMA user_version=3;", kCategoryMapping)); !r)
    return r;
  if (start_version < 3) {
    // Comes after the mapping, so the pruning works on the new category names.
    if (auto r = prune_shared_memories(db); !r) return r;
    // Blanks the stored revision of sources that are neither deleted nor live; live ones are
    // recognised by the 'live:' prefix of their name.
    if (auto r = db.exec("UPDATE shared_checkpoints SET revision='' WHERE deleted=0 AND source NOT LIKE 'live:%'"); !r)
      return r;
    // -1 lies below the column's default of 0, which keeps these turns distinct from rows that
    // merely received the default.
    if (auto r = db.exec("UPDATE shared_turns SET source_seq=-1 WHERE source NOT LIKE 'live:%'"); !r) return r;
  }
  if (start_version < 4) {
    // Wider than the step for versions below 3: live checkpoints lose their revision here too,
    // while the turns of live sources are still left alone.
    if (auto r = db.exec("UPDATE shared_checkpoints SET revision='' WHERE deleted=0"); !r) return r;
    if (auto r = db.exec("UPDATE shared_turns SET source_seq=-1 WHERE source NOT LIKE 'live:%'"); !r) return r;
  }
  // Written last and in the same transaction, so a file carries the new number only if all the
  // steps before it were kept.
  if (auto r = db.exec("PRAGMA user_version=5;"); !r) return r;
  return tx->commit();
}

// The key is part of the SQL text; only the value is bound, as ?1. The callers pass an upsert, so
// the first write and a later change take the same path.
Result<void> write_meta(StoreDb& db, std::string_view upsert, std::string_view value) {
  auto st = db.prepare(upsert);
  if (!st) return std::move(st).error();
  st->bind(1, value);
  return st->run();
}

// Vectors from different models can't be compared, so a change of model drops them all. A file
// with no stamp reads as an empty optional, which differs from the model name, and takes the same
// path.
Result<void> check_vector_model(StoreDb& db) {
  auto stored = db.read_text("SELECT value FROM shared_meta WHERE key='vector_model'");
  if (!stored) return std::move(stored).error();
  if (*stored == kVectorModel) return ok();
  // The deletion and the new stamp must be committed together: a stamp without the deletion would
  // pass old vectors off as those of the current model at every later opening.
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  if (auto r = db.exec("DELETE FROM shared_vectors"); !r) return r;
  if (auto r = write_meta(db,
                          "INSERT INTO shared_meta(key,value) VALUES('vector_model',?1) ON CONFLICT(key) DO UPDATE SET "
                          "value=excluded.value",
                          kVectorModel);
      !r)
    return r;
  return tx->commit();
}

// Works like check_vector_model, but for the text extraction: a different or missing stamp forgets
// the turns of sources that aren't live, blanks their checkpoints and refreshes the subjects.
// Memories themselves are not deleted here. The stamp is written last, so a failure partway leaves
// the old one and the next opening tries again.
Result<void> check_extractor(StoreDb& db) {
  auto stored = db.read_text("SELECT value FROM shared_meta WHERE key='extractor_revision'");
  if (!stored) return std::move(stored).error();
  if (*stored == kExtractorRevision) return ok();
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  if (auto r = db.exec("DELETE FROM shared_turns WHERE source NOT LIKE 'live:%'"); !r) return r;
  if (auto r = db.exec("UPDATE shared_checkpoints SET revision='' WHERE deleted=0 AND source NOT LIKE 'live:%'"); !r)
    return r;
  if (auto r = refresh_memory_subjects(db); !r) return r;
  if (auto r = write_meta(db,
                          "INSERT INTO shared_meta(key,value) VALUES('extractor_revision',?1) ON CONFLICT(key) DO "
                          "UPDATE SET value=excluded.value",
                          kExtractorRevision);
      !r)
    return r;
  return tx->commit();
}

// A decimal unsigned integer, "+" allowed in front, below 2^53.
std::optional<std::uint64_t> parse_revision(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Tested after the sign is removed, so a lone "+" is refused just like an empty text.
  if (text.empty()) return std::nullopt;
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 53;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Checked after every digit, which also rules out overflow: value is below 2^53 before the
    // next step, so ten times it plus 9 still fits easily in 64 bits.
    if (value >= kLimit) return std::nullopt;
  }
  return value;
}

}  // namespace

namespace {

// The sentences of the opening itself stay; any other failure is the store's one sentence.
bool is_opening_sentence(const Error& e) {
  // Compares message texts. A new sentence meant for the user must be added to this list, or
  // open_shared_memory_store will replace it with the general one.
  for (std::string_view own : {kDirectoryError, kSymlinkError, kNewerVersionError, kPolicyError, kConsentError})
    if (e.message == own) return true;
  return false;
}

// Returns a store only when every step has succeeded, apart from the memory mapping and the
// discovery list, which it can do without.
Result<SharedStore> open_store(const Clock& clock) {
  std::error_code ec;
  std::filesystem::path dir = app_data_dir();
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return fail(std::string(kDirectoryError));
  // Links above the file are the user's own layout; only the file itself must not be one,
  // and the open refuses a link at any step of the path it is given.
  auto real_dir = std::filesystem::canonical(dir, ec);
  // canonical needs an existing path, which is why the directory is created first.
  if (ec) return store_error();

  bool link_refused = false;
  // The timeout lets a statement wait up to two seconds for a lock held by another connection
  // before it fails. link_refused separates a refused link, which has its own sentence, from other
  // open failures.
  auto opened = Db::open(real_dir / "shared-memory.db", DbOptions{.no_follow = true, .uri = true, .busy_timeout_ms = 2000},
                         &link_refused);
  if (!opened) {
    if (link_refused) return fail(std::string(kSymlinkError));
    return std::move(opened).error();
  }
  StoreDb db(std::move(*opened));
  // A recall reads thousands of rows and vectors scattered over the file; through the
  // default page cache of 2 MB each of them was a read from the file again.
  if (auto mapped = db.exec("PRAGMA mmap_size=268435456"); !mapped)
    log_line("shared memory read through the page cache only: {}", mapped.error().message);

  auto version = db.read_int("PRAGMA user_version");
  if (!version) return std::move(version).error();
  // Comes before the schema and the migration, so a file from a newer program is refused before
  // its tables are touched.
  if (*version > kSchemaVersion) return fail(std::string(kNewerVersionError));

  if (auto r = db.exec(kSchema); !r) {
    // The schema text opens its own transaction; a failure inside it leaves that open.
    if (db.in_transaction())
      if (auto back = db.exec("ROLLBACK"); !back) log_line("shared memory schema not rolled back: {}", back.error().message);
    return r.error();
  }
  if (auto r = migrate(db, *version); !r) return r.error();
  if (auto r = check_vector_model(db); !r) return r.error();
  if (auto r = check_extractor(db); !r) return r.error();

  // These defaults hold when no policy row exists. A row that can't be read stops the opening
  // instead, since falling back to defaults would let them decide what the purge below removes.
  Preferences preferences;
  auto document = db.read_text("SELECT document FROM shared_policy WHERE id=1");
  if (!document) return std::move(document).error();
  if (*document) {
    auto read = preferences_visitor(**document);
    if (!read) return fail(std::string(kPolicyError));
    preferences = std::move(*read);
  }

  // Expired memories are gone before the store is handed out. This has to follow the policy, which
  // supplies the retention days and the enabled flag.
  if (auto r = purge_expired_shared_memories(db, preferences.retention_days, preferences.enabled, clock.now_ms()); !r)
    return r.error();

  // A missing row means revision 0, but a malformed one refuses the opening rather than counting
  // as 0.
  std::uint64_t revision = 0;
  auto revision_text = db.read_text("SELECT value FROM shared_meta WHERE key='policy_revision'");
  if (!revision_text) return std::move(revision_text).error();
  if (*revision_text) {
    auto parsed = parse_revision(**revision_text);
    if (!parsed) return fail(std::string(kConsentError));
    revision = *parsed;
  }

  // Unlike the policy and the revision, a list that can't be parsed is ignored and left empty;
  // only a failed read of the database is an error.
  std::vector<HarnessInfo> discovered;
  auto discovery = db.read_text("SELECT value FROM shared_meta WHERE key='discovery'");
  if (!discovery) return std::move(discovery).error();
  if (*discovery) {
    if (auto list = read_harness_info_list(**discovery)) discovered = std::move(*list);
  }

  return SharedStore{.preferences = std::move(preferences),
                     .discovered = std::move(discovered),
                     .connection = std::move(db),
                     .revision = revision,
                     .syncing = {}};
}


}  // namespace

// Drops the underlying cause on purpose of the return type: callers get one fixed sentence with no
// SQL or path in it.
Error store_error() { return fail(std::string(kStoreError)); }

// Has three outcomes: an error when the query fails, an empty optional when there is no row, and
// otherwise the first column of the first row. Callers rely on the difference between no row and
// an empty text.
Result<std::optional<std::string>> StoreDb::read_text(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Result<std::int64_t> StoreDb::read_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return store_error();
  auto row = st->step();
  if (!row) return store_error();
  return *row ? st->int64(0) : 0;
}

// Adds one entry, then trims the table to the 200 highest ids, so the 201st entry pushes out the
// oldest. Trimming goes by id rather than by time, so a clock that is set back doesn't cost the
// newest entries.
Result<void> shared_audit_log(Db& db, std::string_view harness_id, std::string_view operation, std::string_view status,
                              std::string_view detail, std::uint64_t now_ms) {
  auto insert = db.cached("INSERT INTO shared_audit(at,harness_id,operation,status,detail) VALUES(?1,?2,?3,?4,?5)");
  if (!insert) return store_error();
  (*insert)->bind_all(static_cast<std::int64_t>(now_ms), harness_id, operation, status, detail);
  if (!(*insert)->run()) return store_error();
  if (!db.exec("DELETE FROM shared_audit WHERE id NOT IN (SELECT id FROM shared_audit ORDER BY id DESC LIMIT 200)"))
    return store_error();
  return ok();
}

// The only way in from outside: it keeps the errors listed in is_opening_sentence and turns every
// other one, such as a failed migration, into the general store error.
Result<SharedStore> open_shared_memory_store(const Clock& clock) {
  auto opened = open_store(clock);
  if (!opened && !is_opening_sentence(opened.error())) return store_error();
  return opened;
}

}  // namespace qv::shared_memory
