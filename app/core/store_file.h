#pragma once
// The owner of one store file: where it lives, the options its connections open with, and
// the set-up (schema, added columns) that runs once per file. Its connections come two ways:
// - `use(fn)`: the one long-lived connection, shared under the owner's lock, its statements
//   cached; for short calls.
// - `lend()`: a connection the caller keeps while it holds the handle, taken from a small
//   pool of idle ones (opened and set up only when none is idle) and given back when the
//   handle goes; for callers that hold one across calls or run beside others.
// A connection is opened again when the file at the path was removed or replaced, or the
// path changed (another data folder); the old connection's write-ahead log left at the path
// goes with it, so it is never replayed into the file that took its place. A failed opening
// or set-up keeps nothing, so the next use tries again. Set-up runs again for a file it has
// not seen as it is now: another file at the path, or a schema changed by someone else.
//
// Thread safety: any thread but the I/O threads. `use` holds the shared lock for the whole
// call; `fn` must not use the same owner again, and must not wait on anything else. New
// connections open and set up under the set-up lock, one at a time, so a fresh file is
// switched to WAL and migrated once. The pool lock guards the idle list for one push or pop.
// No path takes the shared lock while holding another of these.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv {

namespace detail {
struct StorePool;

struct FileIdentity {
  std::uint64_t device = 0, inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

// A connection with the file it was opened on and that file's log as last seen.
struct KeptDb {
  Db db;
  std::filesystem::path file;
  FileIdentity identity;
  std::optional<FileIdentity> wal;
};
}  // namespace detail

// A connection lent from a store's pool; it goes back when the handle goes (unless left
// inside a transaction or on a file that is gone). Reads like a `Db`.
class LentDb {
 public:
  LentDb(LentDb&&) noexcept = default;
  LentDb& operator=(LentDb&&) = delete;
  ~LentDb();

  Db& get() { return kept_->db; }
  operator Db&() { return kept_->db; }  // NOLINT: reads as the connection it lends
  // The connection for the caller to keep; it never goes back to the pool.
  Db release() && { return std::move(std::exchange(kept_, std::nullopt)->db); }

  Result<void> exec(std::string_view sql) { return get().exec(sql); }
  Result<Statement> prepare(std::string_view sql) { return get().prepare(sql); }
  Result<CachedStatement> cached(std::string_view sql) { return get().cached(sql); }
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args) {
    return get().run(sql, args...);
  }
  Result<std::int64_t> user_version() { return get().user_version(); }
  Result<bool> has_column(std::string_view table, std::string_view column) { return get().has_column(table, column); }
  Result<void> ensure_column(std::string_view table, std::string_view column, std::string_view definition) {
    return get().ensure_column(table, column, definition);
  }
  std::int64_t last_insert_rowid() const { return kept_->db.last_insert_rowid(); }
  int changes() const { return kept_->db.changes(); }
  bool in_transaction() const { return kept_->db.in_transaction(); }
  sqlite3* handle() const { return kept_->db.handle(); }

 private:
  friend class StoreFile;
  LentDb(detail::KeptDb kept, std::shared_ptr<detail::StorePool> pool)
      : kept_(std::move(kept)), pool_(std::move(pool)) {}
  std::optional<detail::KeptDb> kept_;
  std::shared_ptr<detail::StorePool> pool_;  // the pool it goes back to, alive while lent
};

class StoreFile {
 public:
  using Locate = std::function<std::filesystem::path()>;
  using Setup = std::function<Result<void>(Db&)>;
  static constexpr std::size_t kIdleLimit = 8;

  // `locate` names the file on each use (the data folder can change); its folder is made
  // (private) when missing. `setup` may be empty.
  StoreFile(Locate locate, DbOptions options, Setup setup, std::size_t idle_limit = kIdleLimit);
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;
  ~StoreFile();

  // Runs `fn(Db&)` on the shared connection; its result type must take an `Error`.
  template <class F>
  std::invoke_result_t<F&, Db&> use(F&& fn) const {
    qv::MutexLock lock(shared_mu_);
    auto db = shared();
    if (!db) return std::move(db).error();
    return fn(**db);
  }

  // A connection of the pool for as long as the handle lives; more than the pool holds can
  // be lent at once, and those beyond its idle limit close when they come back.
  Result<LentDb> lend() const;
  // A connection of the caller's own on an explicit file, set up once per file like the
  // rest; it never joins the pool.
  Result<Db> open_at(const std::filesystem::path& file) const;

  // Closes the shared connection; the next use opens it again. The pool keeps its own.
  void close() const;

  // The file the shared connection is open on, if any (for tests).
  std::optional<std::filesystem::path> shared_file() const;
  // How many connections the pool holds idle now, and how many this owner has opened in all
  // (for tests and benchmarks).
  std::size_t idle_connections() const;
  std::uint64_t opened_connections() const { return opened_.load(); }

 private:
  // A file as it was when it was set up: a deleted file's inode number can come back at the
  // same path, so its schema cookie counts too.
  struct SetUpFile {
    detail::FileIdentity identity;
    std::int64_t schema_version = 0;
    bool operator==(const SetUpFile&) const = default;
  };

  Result<Db*> shared() const REQUIRES(shared_mu_);
  Result<detail::KeptDb> open_connection(const std::filesystem::path& file) const;

  const Locate locate_;
  const DbOptions options_;
  const Setup setup_;
  mutable std::atomic<std::uint64_t> opened_{0};
  mutable qv::Mutex setup_mu_;
  mutable std::map<std::filesystem::path, SetUpFile> set_up_ GUARDED_BY(setup_mu_);
  mutable qv::Mutex shared_mu_;
  mutable std::optional<detail::KeptDb> shared_ GUARDED_BY(shared_mu_);
  // Shared with the handles lent, so one that comes back after the owner went still can.
  const std::shared_ptr<detail::StorePool> pool_;
};

}  // namespace qv
