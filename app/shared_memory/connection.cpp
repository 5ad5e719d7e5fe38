#include "app/shared_memory/connection.h"

#include <sqlite3.h>

namespace qv::shared_memory {

Error store_error() { return fail(std::string(kStoreError)); }

// ---- StoreStatement ----

StoreStatement::StoreStatement(StoreStatement&& o) noexcept : stmt_(o.stmt_), bind_failed_(o.bind_failed_) {
  o.stmt_ = nullptr;
}
StoreStatement::~StoreStatement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

StoreStatement& StoreStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) bind_failed_ = true;
  return *this;
}
StoreStatement& StoreStatement::bind(int index, std::string_view text) {
  if (sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    bind_failed_ = true;
  return *this;
}
StoreStatement& StoreStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) bind_failed_ = true;
  return *this;
}

Result<bool> StoreStatement::step() {
  if (bind_failed_) return store_error();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  sqlite3_reset(stmt_);
  return store_error();
}

Result<void> StoreStatement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::move(row).error();
    if (!*row) return ok();
  }
}

void StoreStatement::reset() {
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  bind_failed_ = false;
}

std::int64_t StoreStatement::int64(int col) const { return sqlite3_column_int64(stmt_, col); }
bool StoreStatement::is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
std::string StoreStatement::text(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  return p ? std::string(p, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col))) : std::string();
}

// ---- StoreConnection ----

Result<StoreConnection> StoreConnection::open_no_follow(const std::filesystem::path& file, int busy_timeout_ms,
                                                        OpenFailure* why) {
  if (why) *why = OpenFailure::other;
  sqlite3* raw = nullptr;
  const int flags =
      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_NOFOLLOW;
  int rc = sqlite3_open_v2(file.c_str(), &raw, flags, nullptr);
  if (rc != SQLITE_OK) {
    int extended = raw ? sqlite3_extended_errcode(raw) : rc;
    if (why && (extended == SQLITE_CANTOPEN_SYMLINK || rc == SQLITE_CANTOPEN_SYMLINK)) *why = OpenFailure::symlink;
    sqlite3_close(raw);
    return store_error();
  }
  StoreConnection conn(raw);
  sqlite3_extended_result_codes(raw, 1);
  if (sqlite3_busy_timeout(raw, busy_timeout_ms) != SQLITE_OK) return store_error();
  return conn;
}

StoreConnection::StoreConnection(StoreConnection&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
StoreConnection& StoreConnection::operator=(StoreConnection&& o) noexcept {
  if (this != &o) {
    if (db_) sqlite3_close_v2(db_);
    db_ = o.db_;
    o.db_ = nullptr;
  }
  return *this;
}
StoreConnection::~StoreConnection() {
  if (db_) sqlite3_close_v2(db_);
}

Result<void> StoreConnection::exec(std::string_view sql) {
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return store_error();
  return ok();
}

Result<StoreStatement> StoreConnection::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK || st == nullptr) {
    if (st) sqlite3_finalize(st);
    return store_error();
  }
  return StoreStatement(st);
}

Result<std::optional<std::string>> StoreConnection::read_text(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Result<std::int64_t> StoreConnection::read_int(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row ? st->int64(0) : 0;
}

Result<bool> StoreConnection::has_column(std::string_view table, std::string_view column) {
  auto st = prepare("SELECT 1 FROM pragma_table_info(?1) WHERE name=?2");
  if (!st) return std::move(st).error();
  st->bind(1, table).bind(2, column);
  return st->step();
}

// ---- StoreTransaction ----

Result<StoreTransaction> StoreTransaction::begin_deferred(StoreConnection& db) {
  if (auto r = db.exec("BEGIN DEFERRED"); !r) return std::move(r).error();
  return StoreTransaction(&db);
}
StoreTransaction::StoreTransaction(StoreTransaction&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
StoreTransaction::~StoreTransaction() {
  if (db_) (void)db_->exec("ROLLBACK");
}
Result<void> StoreTransaction::commit() {
  StoreConnection* db = db_;
  db_ = nullptr;
  if (auto r = db->exec("COMMIT"); !r) {
    (void)db->exec("ROLLBACK");
    return r;
  }
  return ok();
}

}  // namespace qv::shared_memory
