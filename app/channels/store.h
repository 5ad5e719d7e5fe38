#pragma once
// `channels.db`: the connections, pairings, approved senders, undelivered replies, channel
// preferences, outreach records, contact notes, takeovers and the owner's notes. Secrets
// never go here (see secrets.h).
//
// A `ChannelsStore` (the program's lives in `ChannelsState`) keeps its set-up connections to
// the file in one small pool: `open` lends one (opening and setting up a new one only when
// none is idle) and takes it back when the handle goes, so a request opens nothing and the
// WAL is not checkpointed away on every close. A connection goes back only outside a
// transaction, and a pooled connection whose file was moved or deleted is closed instead of
// lent. Opening brings the schema up to date (user_version 3).
//
// Thread safety: any thread may open the file; each handle is used by one caller at a time.
// The store's set-up lock serialises the set-up statements of its concurrent opens so a file
// is migrated once; its pool lock guards the pool for one push or pop. WAL mode and the
// 5-second busy timeout let connections meet.
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::channels {

inline constexpr std::int64_t kChannelSchemaVersion = 3;

namespace detail {
struct ChannelsPool;
}

// A connection lent from the pool; it goes back when the handle goes. Reads like a `Db`.
class ChannelsDb {
 public:
  ChannelsDb(Db db, std::filesystem::path file, std::shared_ptr<detail::ChannelsPool> pool)
      : db_(std::move(db)), file_(std::move(file)), pool_(std::move(pool)) {}
  ChannelsDb(ChannelsDb&&) noexcept = default;
  ChannelsDb& operator=(ChannelsDb&&) = delete;
  ~ChannelsDb();

  Db& get() { return *db_; }
  // The connection for the caller to keep; it never goes back to the pool.
  Db release() && { return std::move(*std::exchange(db_, std::nullopt)); }
  operator Db&() { return *db_; }  // NOLINT: reads as the connection it lends

  Result<void> exec(std::string_view sql) { return db_->exec(sql); }
  Result<Statement> prepare(std::string_view sql) { return db_->prepare(sql); }
  Result<CachedStatement> cached(std::string_view sql) { return db_->cached(sql); }
  template <class... Args>
  Result<void> run(std::string_view sql, const Args&... args) {
    return db_->run(sql, args...);
  }
  Result<std::int64_t> user_version() { return db_->user_version(); }
  Result<bool> has_column(std::string_view table, std::string_view column) { return db_->has_column(table, column); }
  std::int64_t last_insert_rowid() const { return db_->last_insert_rowid(); }
  int changes() const { return db_->changes(); }
  sqlite3* handle() const { return db_->handle(); }

 private:
  std::optional<Db> db_;
  std::filesystem::path file_;
  std::shared_ptr<detail::ChannelsPool> pool_;  // the pool it goes back to, alive while lent
};

// One owner's connections to channels.db: its set-up lock and its pool. The members are
// const: the pool locks itself, and a store only lends what it holds.
class ChannelsStore {
 public:
  ChannelsStore();
  ChannelsStore(const ChannelsStore&) = delete;
  ChannelsStore& operator=(const ChannelsStore&) = delete;
  ~ChannelsStore();

  // `channels.db` in the data folder, the folder created with its parents first.
  Result<ChannelsDb> open() const;
  // The same for an explicit file, whose folder is created first; the connection is the
  // caller's and never joins the pool.
  Result<Db> open_at(const std::filesystem::path& file) const;
  // How many set-up connections the pool holds idle now (for tests and benchmarks).
  std::size_t idle_connections() const;

 private:
  // Shared with the handles lent, so one that comes back after the store went still can.
  std::shared_ptr<detail::ChannelsPool> pool_;
};

// True when `sqlite_master` holds a table of that name.
Result<bool> table_exists(Db& db, std::string_view table);
// True when the table's columns include exactly `column`. `table` is one of the store's
// fixed names, never outside input.
Result<bool> column_exists(Db& db, std::string_view table, std::string_view column);

}  // namespace qv::channels
