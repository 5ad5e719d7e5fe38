#include "app/core/sqlite.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/io_thread.h"
#include "app/core/log.h"
#include "app/core/own_folders.h"
#include "app/core/paths.h"

namespace qv {

Error sqlite_error(sqlite3* db, int rc, std::string_view doing) {
  // Extended codes keep the primary one in the low byte: SQLITE_BUSY_SNAPSHOT is 517, and 517 &
  // 0xff is 5, SQLITE_BUSY. Without the mask such variants would miss the retry message.
  int primary = rc & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED)
    return fail(fmt::format("The database is busy ({}); try again in a moment.", doing));
  // The connection's message belongs to its latest failed call, so callers must come here before
  // they reset or close anything.
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return fail(fmt::format("A database operation failed while {}: {}.", doing, msg ? msg : "unknown error"));
}

// ---- Statement ----

Statement::Statement(Statement&& o) noexcept : stmt_(o.stmt_), db_(o.db_), bind_error_(o.bind_error_) {
  o.stmt_ = nullptr;
}
Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = o.stmt_;
    db_ = o.db_;
    bind_error_ = o.bind_error_;
    o.stmt_ = nullptr;
  }
  return *this;
}
Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

namespace {
// Keeps the first failure only. Binds are chained and return the statement, so they have no other
// way to report one.
void note(int& slot, int rc) {
  if (rc != SQLITE_OK && slot == 0) slot = rc;
}
}  // namespace

Statement& Statement::bind(int i, std::int64_t v) { note(bind_error_, sqlite3_bind_int64(stmt_, i, v)); return *this; }
Statement& Statement::bind(int i, double v) { note(bind_error_, sqlite3_bind_double(stmt_, i, v)); return *this; }
Statement& Statement::bind(int i, std::string_view t) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so the caller's buffer may be gone by
  // the time the statement runs.
  note(bind_error_, sqlite3_bind_text64(stmt_, i, t.data(), t.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
  return *this;
}
Statement& Statement::bind(int i, std::span<const std::uint8_t> b) {
  note(bind_error_, sqlite3_bind_blob64(stmt_, i, b.data(), b.size(), SQLITE_TRANSIENT));
  return *this;
}
Statement& Statement::bind(int i, std::nullopt_t) { note(bind_error_, sqlite3_bind_null(stmt_, i)); return *this; }

namespace {
// A memory database never waits on the disk.
void check_disk_work(sqlite3* db, std::string_view what) {
  if (!on_io_thread()) return;
  const char* file = db ? sqlite3_db_filename(db, "main") : nullptr;
  // SQLite gives a null or empty name for a memory or temporary database, and those pass.
  if (file != nullptr && *file != '\0') assert_not_io_thread(what);
}
}  // namespace

// True means a row is ready to read, false that the statement has finished. A failed bind is
// returned before SQLite runs anything, so no statement executes with a parameter missing.
Result<bool> Statement::step() {
  check_disk_work(db_, "a SQLite statement");
  if (bind_error_ != 0) return sqlite_error(db_, bind_error_, "binding a parameter");
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  Error e = sqlite_error(db_, rc, "running a statement");
  // Comes after the error is built, and ends the failed run so that the statement holds nothing
  // open. Bindings stay.
  sqlite3_reset(stmt_);
  return e;
}

Result<void> Statement::run() {
  for (;;) {
    auto r = step();
    if (!r) return std::move(r).error();
    if (!*r) return ok();
  }
}

void Statement::reset() {
  // sqlite3_reset leaves the bindings in place, so they are cleared separately; otherwise a cached
  // statement would carry one user's values to the next.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_error_ = 0;
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }
int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }
ColumnType Statement::type(int c) const {
  switch (sqlite3_column_type(stmt_, c)) {
    case SQLITE_INTEGER: return ColumnType::integer;
    case SQLITE_FLOAT: return ColumnType::real;
    case SQLITE_TEXT: return ColumnType::text;
    case SQLITE_BLOB: return ColumnType::blob;
    default: return ColumnType::null;
  }
}
bool Statement::is_null(int c) const { return sqlite3_column_type(stmt_, c) == SQLITE_NULL; }
std::int64_t Statement::int64(int c) const { return sqlite3_column_int64(stmt_, c); }
double Statement::real(int c) const { return sqlite3_column_double(stmt_, c); }
std::string Statement::text(int c) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  // The text call may convert the value, so the byte count is asked for after it. The length is
  // explicit, which keeps embedded NULs; a NULL column gives an empty string.
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string();
}
Blob Statement::blob(int c) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
  return p ? Blob(p, p + sqlite3_column_bytes(stmt_, c)) : Blob();
}
// Points into memory SQLite owns: the view ends with the next step, reset or finalize, or when the
// column is read as another type. Use text() to keep the value.
std::string_view Statement::text_view(int c) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, c));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c))) : std::string_view();
}
std::span<const std::uint8_t> Statement::blob_view(int c) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, c));
  return p ? std::span<const std::uint8_t>(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, c)))
           : std::span<const std::uint8_t>();
}
std::optional<std::string> Statement::opt_text(int c) const {
  // The null test goes first because SQLite leaves a column's type undefined once a read has
  // converted it.
  if (is_null(c)) return std::nullopt;
  return text(c);
}
std::optional<std::int64_t> Statement::opt_int64(int c) const {
  if (is_null(c)) return std::nullopt;
  return int64(c);
}

// ---- Db ----

namespace {

Result<Db> finish_open(Result<Db> db, const DbOptions& o) {
  if (!db) return db;
  std::string pragmas;
  if (o.wal) pragmas += "PRAGMA journal_mode=WAL;";
  if (o.rollback_journal) pragmas += "PRAGMA journal_mode=DELETE;";
  if (o.full_sync) pragmas += "PRAGMA synchronous=FULL;";
  if (o.normal_sync) pragmas += "PRAGMA synchronous=NORMAL;";
  if (o.foreign_keys) pragmas += "PRAGMA foreign_keys=ON;";
  if (o.secure_delete) pragmas += "PRAGMA secure_delete=ON;";
  if (!pragmas.empty()) {
    auto r = db->exec(pragmas);
    if (!r) return std::move(r).error();
  }
  return db;
}

}  // namespace

namespace {

// SQLite lays out twenty pages of cache for each connection as it opens and writes into each;
// a connection here mostly reads a few pages, so the cache takes pages as they are needed.
// Before SQLite's first use only; later it is refused and the default stays.
void configure_sqlite_once() {
  static const bool configured = sqlite3_config(SQLITE_CONFIG_PAGECACHE, nullptr, 0, 0) == SQLITE_OK;
  (void)configured;
}

// SQLite creates a store with the process's mask and its -wal, -shm and -journal files with
// the store's own mode; so the store is created private, and older files are tightened.
void prepare_private_store(const std::filesystem::path& file) {
  // Only a plain path names a file that can be created here beforehand.
  if (file.native().starts_with("file:") || file.native() == ":memory:" || file.empty()) return;
  // O_EXCL makes the test and the creation one step. SQLite takes the resulting empty file for a
  // new database; a failure, normally because the file exists, leads to the tightening below.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  keep_file_private(file);
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    auto side = file;
    // Appends to the file name itself, "a.db" becoming "a.db-wal"; `/=` would add a path level
    // instead.
    side += suffix;
    keep_file_private(side);
  }
}

}  // namespace

Result<Db> Db::open(const std::filesystem::path& file, const DbOptions& options, bool* link_refused) {
  assert_not_io_thread("opening a SQLite store");
  if (link_refused) *link_refused = false;
  // SQLite refuses a link at any step of the path it is given; the person's own links on the
  // way to the data folder are resolved first, so only one planted inside it is refused, and
  // that before anything is created through it.
  const bool plain_path = !file.empty() && file.native() != ":memory:" && !file.native().starts_with("file:");
  const std::filesystem::path opened = options.no_follow && plain_path ? resolve_own_links(file) : file;
  if (options.no_follow && plain_path && opened.has_parent_path()) {
    std::error_code ec;
    const auto real_parent = std::filesystem::canonical(opened.parent_path(), ec);
    // A difference means a link is left in the parent path: /a/b with b linking to /c resolves to
    // /c and is refused. If the parent cannot be resolved, the open below reports the failure.
    if (!ec && real_parent != opened.parent_path()) {
      if (link_refused) *link_refused = true;
      return sqlite_error(nullptr, SQLITE_CANTOPEN_SYMLINK, fmt::format("opening {}", file.filename().string()));
    }
  }
  // Opening read-only neither creates the store nor changes a mode.
  if (!options.read_only) prepare_private_store(opened);
  sqlite3* raw = nullptr;
  int flags = options.read_only ? SQLITE_OPEN_READONLY : (SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  // SQLite then takes no lock of its own on the connection, so two threads must not use it at the
  // same time.
  flags |= SQLITE_OPEN_NOMUTEX;
  if (options.no_follow) flags |= SQLITE_OPEN_NOFOLLOW;
  if (options.uri) flags |= SQLITE_OPEN_URI;
  // Has to precede the open, which initialises SQLite and closes the door on configuration.
  configure_sqlite_once();
  int rc = sqlite3_open_v2(opened.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = sqlite_error(raw, rc, fmt::format("opening {}", file.filename().string()));
    // Extended codes are not switched on yet, so `rc` may be only SQLITE_CANTOPEN (14), while the
    // link refusal is 14 | (6 << 8) = 1550.
    const int extended = raw ? sqlite3_extended_errcode(raw) : rc;
    if (link_refused) *link_refused = extended == SQLITE_CANTOPEN_SYMLINK || rc == SQLITE_CANTOPEN_SYMLINK;
    // SQLite usually hands back a handle even when the open fails, and it must be closed.
    sqlite3_close(raw);
    return e;
  }
  sqlite3_busy_timeout(raw, options.busy_timeout_ms);
  sqlite3_extended_result_codes(raw, 1);
  return finish_open(Db(raw), options);
}

// Each call makes a separate database that disappears with its connection.
Result<Db> Db::open_memory() {
  sqlite3* raw = nullptr;
  configure_sqlite_once();
  int rc = sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_close(raw);
    return sqlite_error(nullptr, rc, "opening a memory database");
  }
  return Db(raw);
}

Db::Db(Db&& o) noexcept : db_(o.db_), cache_(std::move(o.cache_)) {
  o.db_ = nullptr;
  o.cache_.clear();
}
Db& Db::operator=(Db&& o) noexcept {
  if (this != &o) {
    close();
    db_ = o.db_;
    cache_ = std::move(o.cache_);
    o.db_ = nullptr;
    o.cache_.clear();
  }
  return *this;
}
Db::~Db() { close(); }

void Db::close() {
  cache_.clear();  // statements go before their connection
  // The v2 close lets a Statement still held elsewhere outlive this object: SQLite frees the
  // connection when the last one is finalized.
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

void log_write_failure(const Result<void>& written, std::string_view what) {
  if (!written) log_line("ui  {} not written: {}", what, written.error().message);
}

Result<void> Db::exec(std::string_view sql) {
  check_disk_work(db_, "a SQLite statement");
  // sqlite3_exec needs a terminating NUL, which a string_view does not promise.
  std::string text(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  sqlite3_free(err);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "changing the schema");
  return ok();
}

Result<Statement> Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // Compiles only the first statement in `sql`; use exec for several.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "preparing a statement");
  return Statement(st, db_);
}

// Lends the kept statement for this exact SQL text, or hands out one the caller owns when the
// entry is lent already or the cache is full. Nothing is evicted.
Result<CachedStatement> Db::cached(std::string_view sql) {
  auto found = cache_.find(std::string(sql));
  if (found != cache_.end()) {
    CacheEntry& entry = *found->second;
    // A nested use of the same SQL gets its own statement, since sharing would disturb the rows
    // the outer one is still reading.
    if (entry.busy) {
      auto fresh = prepare(sql);
      if (!fresh) return std::move(fresh).error();
      return CachedStatement(std::move(*fresh));
    }
    entry.busy = true;
    return CachedStatement(&entry.statement, &entry.busy);
  }
  sqlite3_stmt* st = nullptr;
  const unsigned flags = cache_.size() < kCacheLimit ? SQLITE_PREPARE_PERSISTENT : 0;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), flags, &st, nullptr);
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "preparing a statement");
  if (cache_.size() >= kCacheLimit) return CachedStatement(Statement(st, db_));
  auto entry = std::make_unique<CacheEntry>(CacheEntry{Statement(st, db_), true});
  // The entry lives on the heap, so this pointer stays good when the map moves or grows.
  CacheEntry* kept = entry.get();
  cache_.emplace(std::string(sql), std::move(entry));
  return CachedStatement(&kept->statement, &kept->busy);
}

CachedStatement::CachedStatement(CachedStatement&& o) noexcept
    : borrowed_(o.borrowed_), busy_(o.busy_), own_(std::move(o.own_)) {
  // The source is emptied so that its destructor neither resets the statement nor frees the entry
  // while the new holder uses it.
  o.borrowed_ = nullptr;
  o.busy_ = nullptr;
  o.own_.reset();
}

CachedStatement::~CachedStatement() {
  // Resetting also ends a half-read SELECT. The entry belongs to the Db's cache, so a borrowed
  // statement must go before the Db closes.
  if (borrowed_) borrowed_->reset();
  if (busy_) *busy_ = false;
}

Result<std::int64_t> Db::user_version() {
  auto st = prepare("PRAGMA user_version");
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row ? st->int64(0) : 0;
}

// Version n means the first n steps are applied: with three steps and version 1, steps[1] and
// steps[2] run and the version ends at 3. New steps therefore go at the end. Each step commits
// together with its number, so a failure undoes that step alone and the next call resumes there.
Result<void> Db::migrate(std::span<const std::string_view> steps) {
  auto current = user_version();
  if (!current) return std::move(current).error();
  while (static_cast<std::size_t>(*current) < steps.size()) {
    auto tx = Transaction::begin(*this);
    if (!tx) return std::move(tx).error();
    // Read again under the write lock: another connection may have applied steps meanwhile.
    current = user_version();
    if (!current) return std::move(current).error();
    const auto i = static_cast<std::size_t>(*current);
    if (i >= steps.size()) break;
    if (auto r = exec(steps[i]); !r) return r;
    // user_version takes no bound parameter; the number is ours, never outside input.
    if (auto r = exec(fmt::format("PRAGMA user_version={}", i + 1)); !r) return r;
    if (auto r = tx->commit(); !r) return r;
    current = static_cast<std::int64_t>(i + 1);
  }
  return ok();
}

Result<bool> Db::has_column(std::string_view table, std::string_view column) {
  // Kept with the connection: a store's migrations ask this of many columns in a row.
  auto st = cached("SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  if (!st) return std::move(st).error();
  (*st)->bind_all(table, column);
  return (*st)->step();
}

Result<void> Db::ensure_column(std::string_view table, std::string_view column, std::string_view definition) {
  auto has = has_column(table, column);
  if (!has) return std::move(has).error();
  if (*has) return ok();
  // Table, column and definition are the program's own schema names.
  return exec(fmt::format("ALTER TABLE {} ADD COLUMN {} {}", table, column, definition));
}

std::int64_t Db::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }
std::int64_t Db::total_changes() const { return sqlite3_total_changes64(db_); }
bool Db::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }
bool Db::file_moved() const {
  int moved = 0;
  // A failure to ask counts as moved, so false means SQLite confirmed the file is in place.
  return sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK || moved != 0;
}

namespace {

using IdTest = bool (*)(std::int64_t);

void run_id_test(sqlite3_context* context, int, sqlite3_value** args) {
  const auto test = *static_cast<IdTest*>(sqlite3_user_data(context));
  sqlite3_result_int(context, test(sqlite3_value_int64(args[0])) ? 1 : 0);
}

}  // namespace

Result<void> Db::add_id_test(const char* name, IdTest test) {
  // Held on the heap because a function pointer does not portably fit in the void* SQLite passes
  // back.
  auto* held = new IdTest(test);
  // SQLite frees `held` through the destroy callback, on failure too.
  const int rc = sqlite3_create_function_v2(
      db_, name, 1, SQLITE_UTF8 | SQLITE_DIRECTONLY, held, run_id_test, nullptr, nullptr,
      [](void* p) { delete static_cast<IdTest*>(p); });
  if (rc != SQLITE_OK) return sqlite_error(db_, rc, "adding a function");
  return ok();
}

// SQLite keeps the address of `changes`, so it must outlive the connection or the hooks. A
// connection has one hook of each kind, and another call replaces both.
void Db::report_changes(TableChanges& changes) {
  sqlite3_update_hook(
      db_,
      [](void* watch, int, const char*, const char* table, sqlite3_int64) {
        auto* w = static_cast<TableChanges*>(watch);
        // Counts rows as they are written, before the commit. The relaxed order suits a bare
        // counter; it publishes no other data.
        if (table != nullptr && w->table == table) w->count.fetch_add(1, std::memory_order_relaxed);
      },
      &changes);
  // A rollback counts too, as rows read during the transaction are no longer what the table holds.
  sqlite3_rollback_hook(
      db_,
      [](void* watch) { static_cast<TableChanges*>(watch)->count.fetch_add(1, std::memory_order_relaxed); },
      &changes);
}

// ---- Transaction ----

// BEGIN and COMMIT go through the connection's cache: a store opens a transaction on most
// writes, and a fresh prepare each time costs more than the statement itself.
Result<Transaction> Transaction::begin(Db& db, Mode mode) {
  // Immediate takes the write lock here, so contention shows at BEGIN; deferred takes no lock
  // until a statement needs one.
  if (auto r = db.run(mode == Mode::Immediate ? "BEGIN IMMEDIATE" : "BEGIN DEFERRED"); !r)
    return std::move(r).error();
  return Transaction(&db);
}
Transaction::Transaction(Transaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }

namespace {
void roll_back(Db& db) {
  // A failed statement inside the transaction may have ended it already.
  if (sqlite3_get_autocommit(db.handle())) return;
  if (auto r = db.exec("ROLLBACK"); !r) log_line("ui  A transaction could not be rolled back: {}", r.error().message);
}
}  // namespace

Transaction::~Transaction() {
  if (db_) roll_back(*db_);
}
Result<void> Transaction::commit() {
  Db* db = db_;
  // Cleared first so the destructor leaves the outcome alone; commit can thus be called only once.
  // A COMMIT that fails, as when busy, can leave the transaction open, so it is rolled back here.
  db_ = nullptr;
  auto r = db->run("COMMIT");
  if (!r) roll_back(*db);
  return r;
}

}  // namespace qv
