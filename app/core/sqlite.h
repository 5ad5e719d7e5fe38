#pragma once
// A thin SQLite layer: every store opens through `Db::open` (5-second busy timeout, the
// journal settings of its kind; a file it may write is created 0600, and an older one and its
// -wal, -shm and -journal files lose group and other access), grows its schema through numbered `user_version` steps,
// and reaches data only through prepared statements with bound parameters.
//
// A store that lives as long as the process keeps one `StoreFile` (store_file.h): one
// shared connection opened on first use, its statements cached, every use under its lock.
//
// Thread safety: a `Db` is one connection; use it from one thread at a time (callers that
// share one guard it with their own mutex, or hold it in a `StoreFile`). Statements, cached
// ones included, belong to their connection.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "app/core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv {

struct DbOptions {
  bool wal = false;             // journal_mode=WAL
  bool full_sync = false;       // synchronous=FULL
  bool normal_sync = false;     // synchronous=NORMAL (WAL: a crash of the program loses nothing committed)
  bool foreign_keys = false;    // foreign_keys=ON
  bool secure_delete = false;   // secure_delete=ON
  bool rollback_journal = false;  // journal_mode=DELETE, stated explicitly
  bool read_only = false;
  bool no_follow = false;       // refuse a symbolic link at the path (SQLITE_OPEN_NOFOLLOW), race-free
  bool uri = false;             // allow file: URI names
  int busy_timeout_ms = 5000;
};

// The journal settings of the stores. A store never follows a link at its path.
inline constexpr DbOptions kWalFullSync{.wal = true, .full_sync = true, .no_follow = true};  // tasks, companions, channels, checkins, routines
inline constexpr DbOptions kWalNormalSync{.wal = true, .normal_sync = true, .no_follow = true};  // memory
inline constexpr DbOptions kWalOnly{.wal = true, .no_follow = true};                         // usage, connectors
inline constexpr DbOptions kEngineDefaults{.no_follow = true};                               // the rest

using Blob = std::vector<std::uint8_t>;

enum class ColumnType : std::uint8_t { integer, real, text, blob, null };

// Counts the writes to one table and every rollback on the connections that report to it:
// a cache of what the table holds is stale once the count moved.
struct TableChanges {
  explicit TableChanges(std::string name) : table(std::move(name)) {}
  const std::string table;
  std::atomic<std::uint64_t> count{0};
};

class Statement {
 public:
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  ~Statement();

  // Parameters are 1-based, as in SQLite.
  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, int v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, std::uint64_t v) { return bind(index, static_cast<std::int64_t>(v)); }
  Statement& bind(int index, double v);
  Statement& bind(int index, bool v) { return bind(index, static_cast<std::int64_t>(v ? 1 : 0)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, std::span<const std::uint8_t> blob);
  Statement& bind(int index, const Blob& blob) { return bind(index, std::span<const std::uint8_t>(blob)); }
  Statement& bind(int index, std::nullopt_t);
  template <class T>
  Statement& bind(int index, const std::optional<T>& v) {
    return v ? bind(index, *v) : bind(index, std::nullopt);
  }
  template <class... Args>
  Statement& bind_all(const Args&... args) {
    int i = 0;
    (bind(++i, args), ...);
    return *this;
  }

  // One step: true while a row is ready, false when done.
  Result<bool> step();
  // Runs to completion, ignoring rows.
  Result<void> run();
  void reset();

  int column_count() const;
  int parameter_count() const;
  ColumnType type(int col) const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string text(int col) const;
  Blob blob(int col) const;
  // Views of the column's bytes, valid until the next step or reset.
  std::string_view text_view(int col) const;
  std::span<const std::uint8_t> blob_view(int col) const;
  std::optional<std::string> opt_text(int col) const;
  std::optional<std::int64_t> opt_int64(int col) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Db;
  friend class CachedStatement;
  Statement(sqlite3_stmt* s, sqlite3* db) : stmt_(s), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
  int bind_error_ = 0;
};

// A statement borrowed from its connection's cache: reset and cleared when this handle goes,
// so it holds no read transaction afterwards. When the same text is already borrowed (a
// nested use) or the cache is full, it owns a fresh statement instead.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& o) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  ~CachedStatement();

  Statement& operator*() { return own_ ? *own_ : *borrowed_; }
  Statement* operator->() { return &**this; }

 private:
  friend class Db;
  CachedStatement(Statement* borrowed, bool* busy) : borrowed_(borrowed), busy_(busy) {}
  explicit CachedStatement(Statement own) : own_(std::move(own)) {}
  Statement* borrowed_ = nullptr;
  bool* busy_ = nullptr;
  std::optional<Statement> own_;
};

class Db {
 public:
  // Opens (and creates) the file with the busy timeout and the options' pragmas.
  // `link_refused`, when given, tells whether a no-follow open failed on a link at the path.
  static Result<Db> open(const std::filesystem::path& file, const DbOptions& options = {},
                         bool* link_refused = nullptr);
  static Result<Db> open_memory();

  Db(Db&&) noexcept;
  Db& operator=(Db&&) noexcept;
  ~Db();

  // Schema text only (CREATE ..., PRAGMA ...): never outside input.
  Result<void> exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);
  // The statement for `sql` prepared once and kept for the connection's life. For the
  // program's fixed statements; text built per call belongs in `prepare`.
  Result<CachedStatement> cached(std::string_view sql);

  // One fixed statement run to completion, through the cache.
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args) {
    auto st = cached(sql);
    if (!st) return std::move(st).error();
    (*st)->bind_all(args...);
    return (*st)->run();
  }

  Result<std::int64_t> user_version();
  // Runs every step past the stored user_version in its own transaction, setting
  // user_version to the step's number (1-based) after each.
  Result<void> migrate(std::span<const std::string_view> steps);

  // True when `table` has a column `column` (PRAGMA table_info).
  Result<bool> has_column(std::string_view table, std::string_view column);
  // Adds the column when it is missing: `definition` is e.g. "INTEGER NOT NULL DEFAULT 0".
  Result<void> ensure_column(std::string_view table, std::string_view column, std::string_view definition);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  std::int64_t total_changes() const;  // every row written through this connection
  bool in_transaction() const;
  // True when the file was removed or renamed under the connection, or that cannot be told.
  bool file_moved() const;

  // Makes `name(id)` known to this connection's statements: true when `test(id)` is. Only
  // the program's own statements may call it (never a trigger or a view).
  Result<void> add_id_test(const char* name, bool (*test)(std::int64_t));
  // Reports writes to `changes.table` and rollbacks to `changes`, which must outlive the
  // connection.
  void report_changes(TableChanges& changes);
  sqlite3* handle() const { return db_; }

 private:
  struct CacheEntry {
    Statement statement;
    bool busy = false;
  };
  static constexpr std::size_t kCacheLimit = 64;

  explicit Db(sqlite3* db) : db_(db) {}
  void close();
  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<CacheEntry>> cache_;
};

// A store write whose failure its caller cannot act on (bookkeeping after the real work):
// the failure is logged with what the write concerned, never dropped unseen.
void log_write_failure(const Result<void>& written, std::string_view what);

// RAII transaction, the one guard every store uses: BEGIN now (IMMEDIATE unless asked
// otherwise), ROLLBACK unless committed. A commit that fails rolls back too, so the
// connection is never left inside a transaction; a rollback that fails is logged.
class Transaction {
 public:
  enum class Mode { Immediate, Deferred };
  static Result<Transaction> begin(Db& db, Mode mode = Mode::Immediate);
  Transaction(Transaction&&) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Result<void> commit();

 private:
  explicit Transaction(Db* db) : db_(db) {}
  Db* db_ = nullptr;
};

// The sentence for a failed SQLite call; busy gets its own.
Error sqlite_error(sqlite3* db, int rc, std::string_view doing);

}  // namespace qv
