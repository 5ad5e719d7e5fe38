#include "app/companions/groups.h"

namespace qv::companions {

namespace {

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
