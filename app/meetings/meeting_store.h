#pragma once
// `meetings.db` in the data folder: saved meetings and their transcript segments. Every
// operation opens its own connection, uses it on one thread and closes it. Opening brings the
// file to schema version 6 in numbered steps; a file of a newer program is refused.
//
// Thread safety: any number of connections may be open at once; each is used by one thread.
// Opening waits on the disk, so it runs on the blocking pool.

#include <cstdint>
#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::meetings {

inline constexpr std::int64_t kMeetingSchemaVersion = 6;

// An open connection at schema version 6 with foreign keys on, WAL and full synchronous
// writes; or "This meeting database was created by a newer Quonvelli version." or the store's
// sentence.
Result<Db> open_meetings_db();

// "Meeting notes could not be saved or read: {}".
Error meeting_store_error(std::string_view what);

// The wall clock in Unix milliseconds, or the store's sentence before 1970.
Result<std::int64_t> meeting_store_now();

// A value that the store keeps in a signed 64-bit column, or the store's sentence naming it:
// a larger one would wrap into a negative number.
Result<std::int64_t> stored_integer(std::uint64_t value, std::string_view what);

}  // namespace qv::meetings
