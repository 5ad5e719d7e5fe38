#pragma once
// `channels.db`: the connections, pairings, approved senders, undelivered replies, channel
// preferences, outreach records, contact notes, takeovers and the owner's notes. Secrets
// never go here (see secrets.h).
//
// A `ChannelsStore` (the program's lives in `ChannelsState`) keeps its connections to the
// file in one small pool (a `StoreFile`): `open` lends one (opening and setting up a new one
// only when none is idle) and takes it back when the handle goes, so a request opens nothing
// and the WAL is not checkpointed away on every close. A connection goes back only outside a
// transaction, and a pooled connection whose file was moved or deleted is closed instead of
// lent. The first opening of a file brings its schema up to date (user_version 3).
//
// Thread safety: any thread but the I/O threads may open the file; each handle is used by one
// caller at a time. WAL mode and the 5-second busy timeout let connections meet.
#include <cstddef>
#include <filesystem>
#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/store_file.h"

namespace qv::channels {

inline constexpr std::int64_t kChannelSchemaVersion = 3;

// A connection lent from the store's pool; it goes back when the handle goes. Reads like a `Db`.
using ChannelsDb = LentDb;

// One owner's connections to channels.db: its set-up lock and its pool (see `StoreFile`).
class ChannelsStore {
 public:
  ChannelsStore();
  ChannelsStore(const ChannelsStore&) = delete;
  ChannelsStore& operator=(const ChannelsStore&) = delete;
  ~ChannelsStore();

  // `channels.db` in the data folder, the folder created with its parents first.
  Result<ChannelsDb> open() const;
  // The same for an explicit file, whose folder is created first and which is set up once
  // for this store; the connection is the caller's and never joins the pool.
  Result<Db> open_at(const std::filesystem::path& file) const;
  // How many set-up connections the pool holds idle now (for tests and benchmarks).
  std::size_t idle_connections() const;

 private:
  StoreFile file_;
};

// True when `sqlite_master` holds a table of that name.
Result<bool> table_exists(Db& db, std::string_view table);
// True when the table's columns include exactly `column`. `table` is one of the store's
// fixed names, never outside input.
Result<bool> column_exists(Db& db, std::string_view table, std::string_view column);

}  // namespace qv::channels
