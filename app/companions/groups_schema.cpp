/*
 * Keeps the group tables and the room tables as two SQL scripts and runs each through its own
 * function on the caller's connection. The statements use IF NOT EXISTS, so a repeated run leaves
 * existing tables and their rows alone. For the same reason a column added to a script never
 * reaches a table that already exists, which is why room messages get a separate column check.
 */
#include "app/companions/groups.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

namespace qv::companions {

namespace {

// No foreign keys link these tables, so SQLite removes no members, runs or messages when a group
// row goes; whoever deletes a group has to delete them too. The message index ends in `step` to
// order messages of one group that share a `created_at`.
constexpr std::string_view kGroupsSchema = R"sql(
CREATE TABLE IF NOT EXISTS companion_groups (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  mode TEXT NOT NULL DEFAULT 'lead',
  max_speakers INTEGER NOT NULL DEFAULT 3,
  max_rounds INTEGER NOT NULL DEFAULT 1,
  charter TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS companion_group_members (
  group_id TEXT NOT NULL,
  companion_id TEXT NOT NULL,
  role TEXT NOT NULL DEFAULT 'member',
  sort INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(group_id, companion_id)
);
CREATE TABLE IF NOT EXISTS companion_group_runs (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  prompt TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS companion_group_messages (
  id TEXT PRIMARY KEY,
  group_id TEXT NOT NULL,
  run_id TEXT,
  step INTEGER NOT NULL,
  speaker_kind TEXT NOT NULL,
  speaker_id TEXT,
  speaker_name TEXT NOT NULL,
  to_kind TEXT NOT NULL,
  to_id TEXT,
  reply_to TEXT,
  kind TEXT NOT NULL,
  status TEXT NOT NULL,
  text TEXT NOT NULL,
  evidence TEXT,
  unblock TEXT,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS companion_group_messages_group ON companion_group_messages(group_id, created_at, step);
CREATE INDEX IF NOT EXISTS companion_group_runs_group ON companion_group_runs(group_id, created_at);
CREATE INDEX IF NOT EXISTS companion_group_members_group ON companion_group_members(group_id, sort);
)sql";

}  // namespace

Result<void> companion_groups_schema(Db& db) { return db.exec(kGroupsSchema); }

}  // namespace qv::companions

namespace qv::companions {

namespace {

// The key of `room_reactions` lets one author put several emoji on a message, but each emoji once.
constexpr std::string_view kRoomsSchema = R"sql(
CREATE TABLE IF NOT EXISTS rooms (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  topic TEXT NOT NULL DEFAULT '',
  color TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_at INTEGER NOT NULL DEFAULT 0,
  last_preview TEXT NOT NULL DEFAULT '',
  archived_at INTEGER
);
CREATE TABLE IF NOT EXISTS room_members (
  room_id TEXT NOT NULL,
  companion_id TEXT NOT NULL,
  sort INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY(room_id, companion_id)
);
CREATE TABLE IF NOT EXISTS room_messages (
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL,
  run_id TEXT,
  parent_id TEXT,
  author_kind TEXT NOT NULL,
  author_id TEXT,
  author_name TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL DEFAULT 'ok',
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS room_reactions (
  message_id TEXT NOT NULL,
  room_id TEXT NOT NULL,
  author_kind TEXT NOT NULL,
  author_id TEXT NOT NULL,
  emoji TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(message_id, author_kind, author_id, emoji)
);
CREATE TABLE IF NOT EXISTS room_reads (
  room_id TEXT PRIMARY KEY,
  last_read_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS room_messages_room ON room_messages(room_id, created_at);
CREATE INDEX IF NOT EXISTS room_messages_parent ON room_messages(room_id, parent_id);
CREATE INDEX IF NOT EXISTS room_reactions_room ON room_reactions(room_id);
)sql";

}  // namespace

Result<void> rooms_schema(Db& db) {
  RETURN_IF_ERROR(db.exec(kRoomsSchema));
  std::vector<std::string> columns;
  {
    // `info` lives only in this inner block, so reading the table has ended before ALTER TABLE
    // changes it. Field 1 of a `table_info` row is the column name.
    ASSIGN_OR_RETURN(auto info, db.prepare("PRAGMA table_info(room_messages)"));
    for (;;) {
      ASSIGN_OR_RETURN(bool row, info.step());
      if (!row) break;
      columns.push_back(info.text(1));
    }
  }
  // A table created just above lacks both columns and gets them here; one that already has
  // `activity` gets only `media`.
  for (std::string_view name : {std::string_view("activity"), std::string_view("media")}) {
    // SQLite has no IF NOT EXISTS for ADD COLUMN and fails on a duplicate name.
    if (std::find(columns.begin(), columns.end(), name) != columns.end()) continue;
    // Without NOT NULL or a default, rows stored earlier read NULL here.
    RETURN_IF_ERROR(db.exec(fmt::format("ALTER TABLE room_messages ADD COLUMN {} TEXT", name)));
  }
  return {};
}

}  // namespace qv::companions
