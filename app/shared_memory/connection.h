#pragma once
// The shared-memory store's own connection. It is opened with flags the common `Db` does
// not offer (no following of links, its own busy timeout), so it keeps a small handle of
// its own. Every failure here is the store's one sentence; the engine's text is dropped.
//
// Thread safety: one connection, used under the store lock only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

struct sqlite3;
struct sqlite3_stmt;

namespace qv::shared_memory {

inline constexpr std::string_view kStoreError =
    "The private shared memory store could not complete this operation.";

Error store_error();

class StoreStatement {
 public:
  StoreStatement(StoreStatement&&) noexcept;
  StoreStatement& operator=(StoreStatement&&) = delete;
  ~StoreStatement();

  // Parameters are 1-based.
  StoreStatement& bind(int index, std::int64_t value);
  StoreStatement& bind(int index, std::string_view text);
  StoreStatement& bind_null(int index);

  Result<bool> step();  // true while a row is ready
  Result<void> run();
  void reset();

  std::int64_t int64(int col) const;
  std::string text(int col) const;
  bool is_null(int col) const;

 private:
  friend class StoreConnection;
  explicit StoreStatement(sqlite3_stmt* s) : stmt_(s) {}
  sqlite3_stmt* stmt_ = nullptr;
  bool bind_failed_ = false;
};

class StoreConnection {
 public:
  enum class OpenFailure { symlink, other };

  // Opens read-write, creating the file, with URI names, without the engine's mutex, and
  // refusing a link at the path inside the open itself.
  static Result<StoreConnection> open_no_follow(const std::filesystem::path& file, int busy_timeout_ms,
                                                OpenFailure* why = nullptr);

  StoreConnection(StoreConnection&&) noexcept;
  StoreConnection& operator=(StoreConnection&&) noexcept;
  ~StoreConnection();

  // The program's own SQL text only, never outside input.
  Result<void> exec(std::string_view sql);
  Result<StoreStatement> prepare(std::string_view sql);

  // One text value of a one-row query; nullopt for "no row".
  Result<std::optional<std::string>> read_text(std::string_view sql);
  Result<std::int64_t> read_int(std::string_view sql);
  Result<bool> has_column(std::string_view table, std::string_view column);

  sqlite3* handle() const { return db_; }

 private:
  explicit StoreConnection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

// Deferred transaction rolled back unless committed.
class StoreTransaction {
 public:
  static Result<StoreTransaction> begin_deferred(StoreConnection& db);
  StoreTransaction(StoreTransaction&&) noexcept;
  StoreTransaction& operator=(StoreTransaction&&) = delete;
  ~StoreTransaction();
  Result<void> commit();

 private:
  explicit StoreTransaction(StoreConnection* db) : db_(db) {}
  StoreConnection* db_ = nullptr;
};

}  // namespace qv::shared_memory
