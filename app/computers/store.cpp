/*
 * Reads and writes the companions' computer settings and Daytona sizes in one SQLite file. Reading
 * a companion's row goes through a connection that stays open, while the other calls open their
 * own. Both ways run the same schema, so whichever comes first creates the tables. A computer row
 * that cannot be read is an error, whereas a size that cannot be read falls back to medium.
 */
#include "app/computers/store.h"

#include <system_error>

#include "app/core/paths.h"
#include "app/core/store_file.h"

namespace qv::computers {

namespace {

// Runs at each opening, so its statements must be repeatable. Changing a column here does not
// alter a table that already exists. Sandboxes are keyed by companion and system together, so one
// companion can have a sandbox for each system.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS computers (companion_id TEXT PRIMARY KEY, enabled INTEGER NOT NULL, runtime TEXT NOT "
    "NULL);"
    "CREATE TABLE IF NOT EXISTS daytona_sandboxes (companion_id TEXT NOT NULL, os TEXT NOT NULL, sandbox_id TEXT NOT "
    "NULL, PRIMARY KEY (companion_id, os));"
    "CREATE TABLE IF NOT EXISTS daytona_sizes (companion_id TEXT PRIMARY KEY, size TEXT NOT NULL);";

// The turns read a companion's row at every start: one kept connection with its statement
// spares them an opening and the schema's statements each time.
StoreFile& kept_store() {
  static StoreFile store([] { return app_data_dir() / "computers.db"; }, DbOptions{.no_follow = true, .uri = true},
                        [](Db& db) { return db.exec(kSchema); });
  return store;
}

}  // namespace

Result<Db> open_computers_db_at(const std::filesystem::path& file) {
  std::error_code ec;
  // A folder that already exists leaves ec clear and is no failure.
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return fail("Could not create the data folder: " + ec.message());
  DbOptions options = kEngineDefaults;
  options.uri = true;
  auto db = Db::open(file, options);
  if (!db) return std::move(db).error();
  RETURN_IF_ERROR(db->exec(kSchema));
  return db;
}

Result<Db> open_computers_db() { return open_computers_db_at(app_data_dir() / "computers.db"); }

Result<std::optional<BotComputer>> load_bot_computer(std::string_view companion_id) {
  return kept_store().use([&](Db& db) -> Result<std::optional<BotComputer>> {
    ASSIGN_OR_RETURN(CachedStatement st, db.cached("SELECT enabled,runtime FROM computers WHERE companion_id=?1"));
    st->bind(1, companion_id);
    ASSIGN_OR_RETURN(bool row, st->step());
    // No row is a success holding nothing, which callers can tell from a failed read.
    if (!row) return std::optional<BotComputer>();
    // A value of another type is a damaged row, not a setting to guess at.
    if (st->column_count() < 2 || st->type(0) != ColumnType::integer || st->type(1) != ColumnType::text)
      return fail("The computer settings of this bot cannot be read.");
    // Any integer other than 0 means on. The runtime is returned as stored, without a check of its
    // name.
    return std::optional<BotComputer>(BotComputer{std::string(companion_id), st->int64(0) != 0, st->text(1)});
  });
}

// Inserts the companion's row or, when there is one, replaces both its values.
Result<void> store_bot_computer(const BotComputer& row) {
  ASSIGN_OR_RETURN(Db db, open_computers_db());
  return db.run(
      "INSERT INTO computers VALUES (?1,?2,?3) ON CONFLICT(companion_id) DO UPDATE SET "
      "enabled=excluded.enabled,runtime=excluded.runtime",
      row.companion_id, std::int64_t{row.enabled ? 1 : 0}, row.runtime);
}

std::string daytona_size_of(std::string_view companion_id) {
  auto db = open_computers_db();
  if (!db) return "medium";
  auto st = db->prepare("SELECT size FROM daytona_sizes WHERE companion_id=?1");
  if (!st) return "medium";
  st->bind(1, companion_id);
  auto row = st->step();
  // Covers a failed step and a missing row alike.
  if (!row || !*row) return "medium";
  std::string size = st->text(0);
  // The comparison is exact: "large" is returned as it is, "Large" becomes "medium".
  return size == "small" || size == "large" ? size : "medium";
}

// The size is stored unchecked; a text that daytona_size_of does not know reads back as medium.
Result<void> store_daytona_size(std::string_view companion_id, std::string_view size) {
  ASSIGN_OR_RETURN(Db db, open_computers_db());
  return db.run(
      "INSERT INTO daytona_sizes VALUES (?1,?2) ON CONFLICT(companion_id) DO UPDATE SET size=excluded.size",
      companion_id, size);
}

}  // namespace qv::computers
