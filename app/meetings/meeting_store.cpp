/*
 * Opens the meetings database and brings its tables up to the current schema before a caller gets
 * the connection. One loop waits out other connections that keep the file busy; the next runs the
 * missing entries of the step table, each in a transaction that also writes the new version
 * number. Callers share no memory here: openings that race are put in order by SQLite's write
 * lock. The small functions beside it shape errors, the clock and unsigned values for the store.
 */
#include "app/meetings/meeting_store.h"

#include <array>
#include <chrono>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/paths.h"

namespace qv::meetings {
namespace {

// Entry i takes a file from version i to i + 1, so the count must match `kMeetingSchemaVersion`.
// Files at a later version never run an earlier entry again: a schema change needs a new entry at
// the end, not an edit. SQLite wants a non-null DEFAULT for each NOT NULL column added this way.
constexpr std::array<std::string_view, 6> kSteps = {
    "CREATE TABLE IF NOT EXISTS meetings ("
    " id TEXT PRIMARY KEY,"
    " title TEXT NOT NULL,"
    " note TEXT NOT NULL,"
    " started_at INTEGER NOT NULL,"
    " ended_at INTEGER NOT NULL,"
    " updated_at INTEGER NOT NULL,"
    " revision INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS meeting_segments ("
    " meeting_id TEXT NOT NULL REFERENCES meetings(id) ON DELETE CASCADE,"
    " segment_id TEXT NOT NULL,"
    " source TEXT NOT NULL CHECK(source IN ('system', 'mic')),"
    " started_at INTEGER NOT NULL,"
    " ended_at INTEGER NOT NULL,"
    " text TEXT NOT NULL,"
    " translation TEXT NOT NULL,"
    " translated_source TEXT NOT NULL,"
    " translated_language TEXT NOT NULL,"
    " PRIMARY KEY(meeting_id, segment_id));"
    "CREATE INDEX IF NOT EXISTS idx_meetings_updated ON meetings(updated_at DESC);"
    "CREATE INDEX IF NOT EXISTS idx_meeting_segments_time ON meeting_segments(meeting_id, started_at);",
    "ALTER TABLE meetings ADD COLUMN folder TEXT NOT NULL DEFAULT '';"
    "ALTER TABLE meetings ADD COLUMN pinned INTEGER NOT NULL DEFAULT 0;"
    "ALTER TABLE meetings ADD COLUMN insights_json TEXT NOT NULL DEFAULT '{}';"
    "CREATE INDEX IF NOT EXISTS idx_meetings_folder ON meetings(folder, pinned DESC, updated_at DESC);",
    "ALTER TABLE meeting_segments ADD COLUMN speaker_ids TEXT NOT NULL DEFAULT '[]';",
    "ALTER TABLE meeting_segments ADD COLUMN speaker_name TEXT NOT NULL DEFAULT '';",
    "ALTER TABLE meetings ADD COLUMN answers_json TEXT NOT NULL DEFAULT '[]';",
    "ALTER TABLE meetings ADD COLUMN audio_duration_ms INTEGER NOT NULL DEFAULT 0;",
};

constexpr std::string_view kNewer = "This meeting database was created by a newer Quonvelli version.";

}  // namespace

Error meeting_store_error(std::string_view what) {
  return fail(fmt::format("Meeting notes could not be saved or read: {}", what));
}

Result<std::int64_t> meeting_store_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return meeting_store_error("the system clock is set before 1970");
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

Result<std::int64_t> stored_integer(std::uint64_t value, std::string_view what) {
  // The comparison is made unsigned, before the cast: 9223372036854775807 passes and
  // 9223372036854775808 is refused.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return meeting_store_error(fmt::format("{} {} is larger than the store can keep", what, value));
  return static_cast<std::int64_t>(value);
}

Result<Db> open_meetings_db() {
  const auto folder = app_data_dir();
  if (auto made = create_private_dirs(folder); !made) return meeting_store_error(made.error().message);
  DbOptions options = kWalFullSync;
  // SQLite enforces foreign keys per connection; without this, deleting a meeting would leave its
  // segments behind despite ON DELETE CASCADE.
  options.foreign_keys = true;
  options.uri = true;
  // Switching a new file to WAL gives up at once, without the busy timeout, when another
  // connection opens it at the same moment; keep trying for as long as the timeout would.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.busy_timeout_ms);
  auto db = Db::open(folder / "meetings.db", options);
  // The retry recognises a busy file by the start of the error's text, so that wording must stay
  // in step with `Db::open`. Other errors end the loop at once.
  while (!db && db.error().message.starts_with("The database is busy") && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    db = Db::open(folder / "meetings.db", options);
  }
  if (!db) return meeting_store_error(db.error().message);
  auto version = db->user_version();
  if (!version) return meeting_store_error(version.error().message);
  if (*version > kMeetingSchemaVersion) return fail(std::string(kNewer));
  // A new file reports version 0 and runs all six steps; a file at version 4 runs steps 5 and 6.
  for (std::int64_t step = *version + 1; step <= kMeetingSchemaVersion; ++step) {
    if (auto begun = db->exec("BEGIN IMMEDIATE;"); !begun) return meeting_store_error(begun.error().message);
    // Another first opening may have run this step while this one waited for the write lock.
    auto now_at = db->user_version();
    if (!now_at) {
      (void)db->exec("ROLLBACK;");
      return meeting_store_error(now_at.error().message);
    }
    if (*now_at > kMeetingSchemaVersion) {
      (void)db->exec("ROLLBACK;");
      return fail(std::string(kNewer));
    }
    // Nothing was written here, so COMMIT just releases the lock. If another opening reached
    // version 3 while this one waited at step 1, `step` becomes 3 and the loop goes on with 4.
    if (*now_at >= step) {
      if (auto ended = db->exec("COMMIT;"); !ended) return meeting_store_error(ended.error().message);
      step = *now_at;
      continue;
    }
    // The version number is part of the transaction, so a step that is cut short leaves neither
    // its tables nor its number, and the next opening runs it again.
    auto ran = db->exec(std::string(kSteps[static_cast<std::size_t>(step - 1)]) +
                        fmt::format("PRAGMA user_version = {};COMMIT;", step));
    if (!ran) {
      (void)db->exec("ROLLBACK;");
      return meeting_store_error(ran.error().message);
    }
  }
  return db;
}

}  // namespace qv::meetings
