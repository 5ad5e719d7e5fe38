#include "app/channels/store.h"

#include "app/core/paths.h"

namespace qv::channels {

namespace {

// The tables of the current connection model, created in this order: these, the preferences
// and chat senders, the outbox. `channel_allowed` has only its key columns; the version-3
// step adds the rest.
constexpr std::string_view kVersion2Tables = R"sql(
CREATE TABLE IF NOT EXISTS channel_connections (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  name TEXT NOT NULL,
  companion_id TEXT NOT NULL,
  enabled INTEGER NOT NULL,
  config TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT '{}'
);
CREATE TABLE IF NOT EXISTS channel_pairings (
  code TEXT PRIMARY KEY,
  connection_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  sender_name TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  UNIQUE(connection_id, sender_id)
);
CREATE TABLE IF NOT EXISTS channel_allowed (
  connection_id TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  PRIMARY KEY(connection_id, sender_id)
);
)sql";

constexpr std::string_view kPrefsAndSenders = R"sql(
CREATE TABLE IF NOT EXISTS channel_prefs (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS channel_chat_senders (
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  sender_id TEXT NOT NULL,
  PRIMARY KEY(connection_id, chat_key, sender_id)
);
)sql";

constexpr std::string_view kVersion2Outbox = R"sql(
CREATE TABLE IF NOT EXISTS channel_outbox (
  connection_id TEXT NOT NULL,
  message_key TEXT NOT NULL,
  reply_to TEXT NOT NULL,
  message TEXT NOT NULL,
  PRIMARY KEY(connection_id, message_key)
);
)sql";

constexpr std::string_view kOutreachTables = R"sql(
CREATE TABLE IF NOT EXISTS channel_outreach (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  companion_id TEXT NOT NULL,
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  contact_name TEXT NOT NULL,
  text TEXT NOT NULL,
  status TEXT NOT NULL,
  detail TEXT NOT NULL DEFAULT '',
  reason TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS channel_outreach_at ON channel_outreach(companion_id, at);
CREATE TABLE IF NOT EXISTS channel_optout (
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(connection_id, chat_key)
);
CREATE TABLE IF NOT EXISTS channel_inbound (
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(connection_id, chat_key)
);
CREATE TABLE IF NOT EXISTS channel_contact_profiles (
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  tags TEXT NOT NULL DEFAULT '',
  notes TEXT NOT NULL DEFAULT '',
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(connection_id, chat_key)
);
CREATE TABLE IF NOT EXISTS channel_consent (
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  companion_id TEXT NOT NULL,
  address TEXT NOT NULL,
  how TEXT NOT NULL,
  evidence TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(connection_id, chat_key)
);
)sql";

constexpr std::string_view kTakeoverTables = R"sql(
CREATE TABLE IF NOT EXISTS channel_takeover (
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  active INTEGER NOT NULL,
  since INTEGER NOT NULL,
  PRIMARY KEY(connection_id, chat_key)
);
CREATE TABLE IF NOT EXISTS channel_operator_notes (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  connection_id TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  at INTEGER NOT NULL,
  text TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS channel_operator_notes_chat ON channel_operator_notes(connection_id, chat_key, at);
)sql";

// Messages a platform will not deliver again whose turn runs or waits: kept until the turn's
// reply is stored, so a restart answers them.
constexpr std::string_view kPendingTurnTables = R"sql(
CREATE TABLE IF NOT EXISTS channel_pending_turns (
  connection_id TEXT NOT NULL,
  turn_key TEXT NOT NULL,
  chat_key TEXT NOT NULL,
  text TEXT NOT NULL,
  guest INTEGER NOT NULL,
  PRIMARY KEY(connection_id, turn_key)
);
)sql";

// Connections whose rows are gone and whose secrets may not be yet.
constexpr std::string_view kRemovalTables = R"sql(
CREATE TABLE IF NOT EXISTS channel_removals (
  connection_id TEXT PRIMARY KEY,
  provider TEXT,
  started_at INTEGER NOT NULL
);
)sql";

// An older table is recognised by a column the current model dropped.
Result<bool> legacy_table(Db& db, std::string_view table, std::string_view column) {
  auto exists = table_exists(db, table);
  if (!exists || !*exists) return exists;
  return column_exists(db, table, column);
}

// Moves an older connection table and outbox aside, creates the current tables and copies
// the old rows over, in one transaction.
Result<void> step_to_version_2(Db& db) {
  auto legacy_connections = legacy_table(db, "channel_connections", "next_offset");
  if (!legacy_connections) return std::move(legacy_connections).error();
  auto legacy_outbox = legacy_table(db, "channel_outbox", "update_id");
  if (!legacy_outbox) return std::move(legacy_outbox).error();
  if (*legacy_connections) {
    if (auto r = db.exec("ALTER TABLE channel_connections RENAME TO _legacy_connections"); !r) return r;
  }
  if (*legacy_outbox) {
    if (auto r = db.exec("ALTER TABLE channel_outbox RENAME TO _legacy_outbox"); !r) return r;
  }
  for (auto batch : {kVersion2Tables, kPrefsAndSenders, kVersion2Outbox}) {
    if (auto r = db.exec(batch); !r) return r;
  }
  if (*legacy_connections) {
    if (auto r = db.exec(
            "INSERT INTO channel_connections (id, provider, name, companion_id, enabled, config, state) "
            "SELECT id, provider, name, companion_id, enabled, '{}', json_object('offset', next_offset) "
            "FROM _legacy_connections;"
            "DROP TABLE _legacy_connections;");
        !r)
      return r;
  }
  if (*legacy_outbox) {
    if (auto r = db.exec(
            "INSERT INTO channel_outbox (connection_id, message_key, reply_to, message) "
            "SELECT connection_id, CAST(update_id AS TEXT), CAST(chat_id AS TEXT), message FROM _legacy_outbox;"
            "DROP TABLE _legacy_outbox;");
        !r)
      return r;
  }
  return db.exec("PRAGMA user_version = 2");
}

// Senders approved before roles existed become owners.
Result<void> step_to_version_3(Db& db) {
  auto role = column_exists(db, "channel_allowed", "role");
  if (!role) return std::move(role).error();
  if (!*role) {
    if (auto r = db.exec("ALTER TABLE channel_allowed ADD COLUMN role TEXT NOT NULL DEFAULT 'owner'"); !r) return r;
  }
  auto name = column_exists(db, "channel_allowed", "sender_name");
  if (!name) return std::move(name).error();
  if (!*name) {
    if (auto r = db.exec("ALTER TABLE channel_allowed ADD COLUMN sender_name TEXT NOT NULL DEFAULT ''"); !r) return r;
  }
  return db.exec("PRAGMA user_version = 3");
}

// Runs `step` in its own immediate transaction when the version read under the write lock
// is still in `[from, to)`.
template <class Step>
Result<void> run_step(Db& db, std::int64_t below, Step step) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).error();
  auto version = db.user_version();
  if (!version) return std::move(version).error();
  if (*version >= below) return ok();
  if (auto r = step(db); !r) return r;
  return tx->commit();
}

Result<void> set_up(Db& db) {
  auto version = db.user_version();
  if (!version) return std::move(version).error();
  if (*version < 2) {
    if (auto r = run_step(db, 2, step_to_version_2); !r) return r;
  }
  if (*version < 3) {
    if (auto r = run_step(db, 3, step_to_version_3); !r) return r;
  }
  // Files of version 3 written by earlier builds lack the later tables.
  for (auto batch : {kPrefsAndSenders, kOutreachTables, kTakeoverTables, kPendingTurnTables, kRemovalTables}) {
    if (auto r = db.exec(batch); !r) return r;
  }
  return ok();
}

}  // namespace

Result<bool> table_exists(Db& db, std::string_view table) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st) return std::move(st).error();
  st->bind(1, table);
  return st->step();
}

Result<bool> column_exists(Db& db, std::string_view table, std::string_view column) {
  return db.has_column(table, column);
}

// Enough for the runners and commands that use the store at one moment; more are opened when
// needed and closed when they come back. New connections open under the owner's set-up lock:
// two connections switching a fresh file to WAL at once would see it busy.
ChannelsStore::ChannelsStore()
    : file_([] { return app_data_dir() / "channels.db"; },
            DbOptions{.wal = true, .full_sync = true, .no_follow = true, .uri = true}, set_up, 8) {}

ChannelsStore::~ChannelsStore() = default;

Result<ChannelsDb> ChannelsStore::open() const { return file_.lend(); }

Result<Db> ChannelsStore::open_at(const std::filesystem::path& file) const { return file_.open_at(file); }

std::size_t ChannelsStore::idle_connections() const { return file_.idle_connections(); }

}  // namespace qv::channels
