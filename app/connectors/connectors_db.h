#pragma once
// connectors.db in the data folder, opened for one caller: the areas that keep their tables
// there (skills, pages) build on this opener.
//
// Thread safety: every call of `open_connectors_db` opens its own connection.

#include <filesystem>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::connectors {

// Creates the data folder when needed and opens connectors.db (write-ahead log, 5-second
// busy timeout) with its `connections` table; fails with "Could not open the private
// connector directory.", "Could not open connector storage." or "Could not initialize
// connector storage.".
Result<Db> open_connectors_db();

// connectors.db in the data folder.
std::filesystem::path connectors_db_path();
// The `connections` table on `db`; fails with "Could not initialize connector storage.".
Result<void> connectors_schema(Db& db);

}  // namespace qv::connectors
