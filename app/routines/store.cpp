/*
 * Sets up the tables of routines.db and carries routines and their triggers between rows, structs
 * and JSON. A routine and its trigger live in separate tables tied only by the routine id, so the
 * loaders read the routine first and then attach its trigger. Functions that take the store open a
 * connection of their own, while those given just a `Db` work on the caller's connection and
 * inside whatever transaction it has open. The JSON writers serve two readers, and the one for the
 * model withholds the webhook address.
 */
#include "app/routines/store.h"

#include <atomic>
#include <filesystem>

#include <fmt/format.h>

#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/paths.h"
#include "app/core/random.h"
#include "app/ipc/events.h"

namespace qv::routines {
namespace {

// A NULL `next_run_at` means the routine is not due at any time. The first index serves the
// scheduler's query, which filters on `enabled` and the time and sorts by the time. The `last_`
// columns hold the latest outcome only; `routine_history` keeps the earlier ones.
constexpr std::string_view kRoutineTables = R"sql(
CREATE TABLE IF NOT EXISTS companion_routines (
  id TEXT PRIMARY KEY,
  companion_id TEXT NOT NULL,
  name TEXT NOT NULL,
  prompt TEXT NOT NULL,
  schedule TEXT NOT NULL,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  last_run_at INTEGER,
  next_run_at INTEGER,
  last_status TEXT,
  last_detail TEXT
);
CREATE INDEX IF NOT EXISTS companion_routines_due ON companion_routines(enabled, next_run_at);
CREATE INDEX IF NOT EXISTS companion_routines_companion ON companion_routines(companion_id, created_at);
)sql";

// The primary key on `routine_id` allows one trigger per routine, and the upserts in
// `store_routine_trigger` rely on it. No foreign key ties these tables to the routine, so
// `delete_routine_rows` has to clear them when a routine goes.
constexpr std::string_view kTriggerTables = R"sql(
CREATE TABLE IF NOT EXISTS routine_triggers (
  routine_id TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  token TEXT NOT NULL DEFAULT '',
  config TEXT NOT NULL DEFAULT '{}',
  seen TEXT NOT NULL DEFAULT '[]',
  learned INTEGER NOT NULL DEFAULT 0,
  next_poll_at INTEGER
);
CREATE TABLE IF NOT EXISTS routine_events (
  id INTEGER PRIMARY KEY,
  routine_id TEXT NOT NULL,
  payload TEXT NOT NULL,
  source TEXT NOT NULL,
  attempts INTEGER NOT NULL DEFAULT 0,
  due_at INTEGER NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE INDEX IF NOT EXISTS routine_events_due ON routine_events(due_at);
CREATE TABLE IF NOT EXISTS routine_history (
  id INTEGER PRIMARY KEY,
  routine_id TEXT NOT NULL,
  source TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  finished_at INTEGER,
  status TEXT NOT NULL,
  detail TEXT
);
CREATE INDEX IF NOT EXISTS routine_history_time ON routine_history(started_at);
)sql";

// `CREATE TABLE IF NOT EXISTS` leaves an existing table as it is, so a new column must be added
// both here and to `kLaterCheckBackColumns`.
constexpr std::string_view kCheckBackTable = R"sql(
CREATE TABLE IF NOT EXISTS check_backs (
  id TEXT PRIMARY KEY,
  companion_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  about TEXT NOT NULL,
  done_when TEXT NOT NULL,
  wake TEXT NOT NULL,
  every_ms INTEGER NOT NULL,
  next_at INTEGER,
  until_at INTEGER NOT NULL,
  max_checks INTEGER NOT NULL,
  checks INTEGER NOT NULL DEFAULT 0,
  unclear INTEGER NOT NULL DEFAULT 0,
  last_report TEXT NOT NULL DEFAULT '',
  last_at INTEGER,
  state TEXT NOT NULL DEFAULT 'open',
  created_at INTEGER NOT NULL,
  ended_at INTEGER,
  call_id TEXT NOT NULL DEFAULT '',
  woke TEXT NOT NULL DEFAULT '',
  poll_at INTEGER,
  seen TEXT NOT NULL DEFAULT '[]',
  learned INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX IF NOT EXISTS check_backs_due ON check_backs(state, next_at);
CREATE INDEX IF NOT EXISTS check_backs_companion ON check_backs(companion_id, state);
)sql";

// A column that an existing `check_backs` table may lack. SQLite refuses to add a NOT NULL column
// without a default that is not NULL, so such a type must carry one.
struct LaterColumn {
  std::string_view name;
  std::string_view type;
};
constexpr LaterColumn kLaterCheckBackColumns[] = {
    {"call_id", "TEXT NOT NULL DEFAULT ''"}, {"woke", "TEXT NOT NULL DEFAULT ''"}, {"poll_at", "INTEGER"},
    {"seen", "TEXT NOT NULL DEFAULT '[]'"},  {"learned", "INTEGER NOT NULL DEFAULT 0"},
};

Error check_backs_error(const Error& e) { return fail(fmt::format("Could not read check-backs: {}", e.message)); }

// `where` becomes part of the SQL text, so it must be fixed text with placeholders; values are
// bound by the caller.
std::string select_routines(std::string_view where) {
  return fmt::format("SELECT {} FROM companion_routines {}", kRoutineColumns, where);
}

// A missing member and one of another type both give nothing. Without the type test, reading a
// number as a string would throw.
std::optional<std::string> string_member(const OrderedJson& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int64_t now_ms() { return static_cast<std::int64_t>(now_unix_ms()); }

}  // namespace

// Can be run on a new or an existing database, since each step does nothing when its part is
// already there. The first failure ends it, and errors about check-backs get their own opening
// words.
Result<void> apply_routines_schema(Db& db) {
  if (auto r = db.exec(kRoutineTables); !r) return r;
  if (auto r = db.exec(kTriggerTables); !r) return r;
  if (auto r = db.exec(kCheckBackTable); !r) return check_backs_error(r.error());
  for (const LaterColumn& column : kLaterCheckBackColumns) {
    auto st = db.prepare("SELECT 1 FROM pragma_table_info('check_backs') WHERE name=?1");
    if (!st) return check_backs_error(st.error());
    st->bind(1, column.name);
    auto found = st->step();
    if (!found) return check_backs_error(found.error());
    if (*found) continue;
    // The names and types are this file's constants, never outside input.
    if (auto r = db.exec(fmt::format("ALTER TABLE check_backs ADD COLUMN {} {};", column.name, column.type)); !r)
      return check_backs_error(r.error());
  }
  // Made last and kept out of the table script: on a table without `call_id` the index would fail
  // until the loop above has added the column.
  if (auto r = db.exec("CREATE INDEX IF NOT EXISTS check_backs_call ON check_backs(call_id);"); !r)
    return check_backs_error(r.error());
  return ok();
}

namespace {
std::filesystem::path routines_file() { return app_data_dir() / "routines.db"; }
}  // namespace

RoutinesStore::RoutinesStore()
    : file_(routines_file, DbOptions{.wal = true, .full_sync = true, .no_follow = true, .uri = true},
            apply_routines_schema) {}

// An error while looking counts as absent. Nothing is created, so a caller can ask this before it
// opens the store.
bool RoutinesStore::exists() const {
  std::error_code ec;
  return std::filesystem::exists(routines_file(), ec);
}

// The positions follow the order of `kRoutineColumns`; a change to that list must be made here
// too. The trigger is not part of the row and stays empty until the caller loads it, which the
// scheduler's due step does not do.
Routine routine_from_row(const Statement& row) {
  Routine r;
  r.id = row.text(0);
  r.companion_id = row.text(1);
  r.name = row.text(2);
  r.prompt = row.text(3);
  r.schedule = row.text(4);
  r.enabled = row.int64(5) != 0;
  r.created_at = row.int64(6);
  r.updated_at = row.int64(7);
  r.last_run_at = row.opt_int64(8);
  r.next_run_at = row.opt_int64(9);
  r.last_status = row.opt_text(10);
  r.last_detail = row.opt_text(11);
  return r;
}

Result<Routine> load_routine(const RoutinesStore& store, std::string_view id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare(select_routines("WHERE id=?1"));
  if (!st) return std::move(st).error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  // A missing routine is an error here, while `list_routines` answers an unknown companion with an
  // empty list.
  if (!*row) return fail("That routine no longer exists.");
  Routine r = routine_from_row(*st);
  r.trigger = load_routine_trigger(store, *db, r.id);
  return r;
}

Result<std::vector<Routine>> list_routines(const RoutinesStore& store, std::string_view companion_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare(select_routines("WHERE companion_id=?1 ORDER BY created_at ASC"));
  if (!st) return std::move(st).error();
  st->bind(1, companion_id);
  std::vector<Routine> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back(routine_from_row(*st));
  }
  // Ends the select before the same connection is used for the triggers, which take one query per
  // routine.
  st->reset();
  for (Routine& r : out) r.trigger = load_routine_trigger(store, *db, r.id);
  return out;
}

// An id that matches no routine changes nothing and still succeeds. The write goes through a new
// connection, so a caller that holds a write transaction on another one would block it.
Result<void> set_next_run_at(const RoutinesStore& store, std::string_view id, std::int64_t next_run_at) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("UPDATE companion_routines SET next_run_at=?2,updated_at=?3 WHERE id=?1", id, next_run_at, now_ms());
}

// A failed query and a missing row look the same to the caller: the routine then appears without a
// trigger, and loading it does not fail.
std::optional<RoutineTrigger> load_routine_trigger(const RoutinesStore& store, Db& db, std::string_view routine_id) {
  auto st = db.prepare("SELECT kind, token, config FROM routine_triggers WHERE routine_id=?1");
  if (!st) return std::nullopt;
  st->bind(1, routine_id);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  RoutineTrigger t;
  t.kind = st->text(0);
  const std::string token = st->text(1);
  if (t.kind == "webhook") {
    // The address is built on each load and not stored, so it follows the port in use. Port 0
    // means none is known yet, and the default port is shown.
    const std::uint16_t bound = store.webhook_port();
    t.url = fmt::format("http://127.0.0.1:{}/quon/{}", bound != 0 ? bound : kWebhookDefaultPort, token);
  }
  // Text that is not valid JSON is not an object either: the trigger is still returned, with its
  // connector, operation and interval left empty.
  const OrderedJson config = parse_ordered_json_or_discarded(st->text(2));
  if (config.is_object()) {
    t.connector = string_member(config, "connector");
    t.operation = string_member(config, "operation");
    if (auto it = config.find("everyMinutes"); it != config.end() && it->is_number_integer()) {
      // An unsigned value above the signed range would turn negative when read:
      // 9223372036854775808 would become -9223372036854775808. Such an interval is left out.
      const bool too_big = it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX);
      if (!too_big) t.every_minutes = it->get<std::int64_t>();
    }
  }
  return t;
}

// Replaces the routine's trigger and keeps what still applies: a webhook keeps its token, and a
// poll of the same source keeps its seen items. `none` deletes the row, and with it both of these.
Result<void> store_routine_trigger(Db& db, std::string_view routine_id, const TriggerRequest& trigger) {
  using Kind = TriggerRequest::Kind;
  if (trigger.kind == Kind::none) return db.run("DELETE FROM routine_triggers WHERE routine_id=?1", routine_id);
  if (trigger.kind == Kind::webhook) {
    auto st = db.prepare("SELECT kind, token FROM routine_triggers WHERE routine_id=?1");
    if (!st) return std::move(st).error();
    st->bind(1, routine_id);
    auto row = st->step();
    if (!row) return std::move(row).error();
    std::string token;
    // The address stays the same while the routine is edited.
    if (*row && st->text(0) == "webhook") token = st->text(1);
    st->reset();
    if (token.empty()) token = random_hex(24);
    // 24 random bytes make 48 hex characters, so another length means that no full token was made.
    // A kept token passes the same test, and one of a different length is refused, not replaced.
    if (token.size() != 48) return fail("Could not create a webhook token on this computer.");
    // When the row was a poll trigger, the update also clears its config, seen items and poll
    // time, so nothing of the old source remains.
    return db.run(
        "INSERT INTO routine_triggers(routine_id,kind,token) VALUES (?1,'webhook',?2) ON CONFLICT(routine_id) DO "
        "UPDATE SET kind='webhook', token=excluded.token, config='{}', seen='[]', learned=0, next_poll_at=NULL",
        routine_id, token);
  }
  OrderedJson config = OrderedJson::object();
  config["connector"] = trigger.connector;
  config["operation"] = trigger.operation;
  config["input"] = trigger.input;
  config["everyMinutes"] = trigger.every_minutes;
  auto st = db.prepare("SELECT config FROM routine_triggers WHERE routine_id=?1 AND kind='poll'");
  if (!st) return std::move(st).error();
  st->bind(1, routine_id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  bool same_source = false;
  if (*row) {
    // Compared as JSON values: an input written again with its members in another order is
    // the same source, and its seen items stay seen.
    const Json old = parse_json_or_discarded(st->text(0));
    // Writing the new config out and parsing it gives both sides the same JSON type, with numbers
    // in the form they have after being stored.
    const Json fresh = parse_json_or_discarded(config.dump());
    // The interval is left out of the comparison: going from 15 to 60 minutes is still the same
    // source and keeps `seen`. A member missing from the old config reads as null.
    same_source = old.is_object() && old.value("connector", Json()) == fresh["connector"] &&
                  old.value("operation", Json()) == fresh["operation"] && old.value("input", Json()) == fresh["input"];
  }
  st->reset();
  const std::int64_t now = now_ms();
  // `seen` and `learned` are left untouched here. The poll time is set to now, so an edit makes
  // the trigger due at once under its new interval.
  if (same_source)
    return db.run("UPDATE routine_triggers SET config=?2, next_poll_at=?3 WHERE routine_id=?1", routine_id,
                  config.dump(), now);
  // A changed source learns what exists again.
  return db.run(
      "INSERT INTO routine_triggers(routine_id,kind,config,seen,learned,next_poll_at) VALUES (?1,'poll',?2,'[]',0,?3) "
      "ON CONFLICT(routine_id) DO UPDATE SET kind='poll', token='', config=excluded.config, seen='[]', learned=0, "
      "next_poll_at=excluded.next_poll_at",
      routine_id, config.dump(), now);
}

// Each delete stands alone: a failure is logged, the others still run, and the caller is not told.
// The row in `companion_routines` is not touched and is left to the caller.
void delete_routine_rows(Db& db, std::string_view routine_id) {
  log_write_failure(db.run("DELETE FROM routine_triggers WHERE routine_id=?1", routine_id),
                    fmt::format("the removal of routine {}'s trigger", routine_id));
  log_write_failure(db.run("DELETE FROM routine_events WHERE routine_id=?1", routine_id),
                    fmt::format("the removal of routine {}'s events", routine_id));
  log_write_failure(db.run("DELETE FROM routine_history WHERE routine_id=?1", routine_id),
                    fmt::format("the removal of routine {}'s history", routine_id));
}

namespace {
template <class T>
OrderedJson or_null(const std::optional<T>& v) {
  return v ? OrderedJson(*v) : OrderedJson(nullptr);
}
}  // namespace

// No trigger gives a JSON null, not an empty object. A poll trigger's `input` is not written, as
// `load_routine_trigger` does not read it, and the webhook token appears only within `url`.
OrderedJson write_routine_trigger_json(const std::optional<RoutineTrigger>& trigger) {
  if (!trigger) return nullptr;
  OrderedJson o = OrderedJson::object();
  o["kind"] = trigger->kind;
  o["url"] = or_null(trigger->url);
  o["connector"] = or_null(trigger->connector);
  o["operation"] = or_null(trigger->operation);
  o["everyMinutes"] = or_null(trigger->every_minutes);
  return o;
}

OrderedJson write_routine_json(const Routine& r) {
  OrderedJson o = OrderedJson::object();
  o["id"] = r.id;
  o["companionId"] = r.companion_id;
  o["name"] = r.name;
  o["prompt"] = r.prompt;
  o["schedule"] = r.schedule;
  o["enabled"] = r.enabled;
  o["createdAt"] = r.created_at;
  o["updatedAt"] = r.updated_at;
  o["lastRunAt"] = or_null(r.last_run_at);
  o["nextRunAt"] = or_null(r.next_run_at);
  o["lastStatus"] = or_null(r.last_status);
  o["lastDetail"] = or_null(r.last_detail);
  o["trigger"] = write_routine_trigger_json(r.trigger);
  return o;
}

OrderedJson write_routine_json_for_model(const Routine& routine) {
  OrderedJson o = write_routine_json(routine);
  // The address contains the webhook token, so the model gets null in its place. The object test
  // matters for a routine without a trigger: indexing the null by key would turn it into an object
  // that holds only `url`.
  if (o["trigger"].is_object()) o["trigger"]["url"] = nullptr;
  return o;
}

// The event names the companion and not the routine or what changed, so a listener has to load
// that companion's routines again.
void emit_routine_changed(ipc::EventSink& events, std::string_view companion_id) {
  events.emit_all("routine-changed", OrderedJson{{"companionId", std::string(companion_id)}});
}

}  // namespace qv::routines
