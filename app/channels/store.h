#pragma once
// `channels.db`: the connections, pairings, approved senders, undelivered replies, channel
// preferences, outreach records, contact notes, takeovers and the owner's notes. Secrets
// never go here (see secrets.h).
//
// There is no long-lived connection: every operation opens the file with
// `open_channels_db`, does its work and lets the connection go. Opening brings the schema
// up to date (user_version 3).
//
// Thread safety: any thread may open the file; each caller owns its connection. One lock in
// this file serialises the set-up statements of concurrent opens so a file is migrated
// once; after that WAL mode and the 5-second busy timeout let connections meet.

#include <filesystem>
#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::channels {

inline constexpr std::int64_t kChannelSchemaVersion = 3;

// `channels.db` in the data folder, the folder created with its parents first.
Result<Db> open_channels_db();
// The same for an explicit file, whose folder is created first.
Result<Db> open_channels_db_at(const std::filesystem::path& file);

// True when `sqlite_master` holds a table of that name.
Result<bool> table_exists(Db& db, std::string_view table);
// True when the table's columns include exactly `column`. `table` is one of the store's
// fixed names, never outside input.
Result<bool> column_exists(Db& db, std::string_view table, std::string_view column);

}  // namespace qv::channels
