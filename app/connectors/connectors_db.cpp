/*
 * Opens connectors.db for one caller: the data folder is made first, then the file is opened, then
 * the connections table is ensured, so a returned connection can be queried at once. A failed step
 * ends the sequence with a fixed sentence in place of the underlying cause.
 */
#include "app/connectors/connectors_db.h"

#include "app/core/files.h"
#include "app/core/paths.h"

namespace qv::connectors {
namespace {

// Write-ahead log only, URI file names allowed.
constexpr DbOptions kConnectorsDb{.wal = true, .no_follow = true, .uri = true};

}  // namespace

std::filesystem::path connectors_db_path() { return app_data_dir() / "connectors.db"; }

Result<void> connectors_schema(Db& db) {
  // Runs on every open; an existing table is left as it is, so a changed column list here would
  // not reach it.
  if (!db.exec("CREATE TABLE IF NOT EXISTS connections (\n        id TEXT PRIMARY KEY, config TEXT NOT NULL);"))
    return fail("Could not initialize connector storage.");
  return ok();
}

Result<Db> open_connectors_db() {
  const auto dir = app_data_dir();
  if (!create_private_dirs(dir)) return fail("Could not open the private connector directory.");
  auto db = Db::open(dir / "connectors.db", kConnectorsDb);
  if (!db) return fail("Could not open connector storage.");
  if (auto r = connectors_schema(*db); !r) return std::move(r).error();
  return db;
}

}  // namespace qv::connectors
