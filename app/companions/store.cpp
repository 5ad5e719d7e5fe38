/*
 * Keeps companions.db: its tables, the steps that bring older files up to date, and the reads,
 * removals and start-up repairs that run on it. The store's opener runs set_up_companions, and
 * lend and open_at then turn old expression names into current ones before handing out a
 * connection. Listing and loading seed "quon" first, then read rows through companion_from_row,
 * whose indexes follow kCompanionColumns. A removal deletes rows and records itself in one
 * transaction; the record stays until end_companion_removal, so a cut-off removal can be picked up
 * again.
 */
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/companions/groups.h"
#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/settings/theme.h"

namespace qv::companions {

namespace {

// IF NOT EXISTS leaves an existing table as it is, so a column added here reaches new files alone.
// Columns such as voice, tags and avatar are absent from this text, and migrate_companions adds
// them to new and old files alike.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS companions (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  color TEXT NOT NULL,
  expression TEXT NOT NULL DEFAULT 'surprised',
  skin TEXT NOT NULL DEFAULT 'quon',
  shape TEXT NOT NULL DEFAULT 'classic',
  theme TEXT NOT NULL,
  instructions TEXT NOT NULL,
  notes TEXT NOT NULL,
  provider TEXT NOT NULL,
  model TEXT NOT NULL,
  computer_use INTEGER NOT NULL,
  coding_tools INTEGER NOT NULL,
  mcp_tools INTEGER NOT NULL DEFAULT 1,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS exchanges (
  id TEXT PRIMARY KEY,
  origin_id TEXT NOT NULL,
  target_id TEXT NOT NULL,
  origin_provider TEXT NOT NULL,
  prompt TEXT NOT NULL,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS exchange_turns (
  exchange_id TEXT NOT NULL,
  step INTEGER NOT NULL,
  speaker_id TEXT NOT NULL,
  text TEXT NOT NULL,
  PRIMARY KEY(exchange_id, step)
);
CREATE TABLE IF NOT EXISTS companion_removals (
  companion_id TEXT PRIMARY KEY,
  started_at INTEGER NOT NULL
);
)sql";

// The CASE reads the old value once per row, and none of the new names is among the old ones, so
// running it again changes nothing.
constexpr std::string_view kRenameExpressions =
    "UPDATE companions SET expression = CASE expression"
    " WHEN 'happy' THEN 'wink' WHEN 'proud' THEN 'shades' WHEN 'love' THEN 'spark'"
    " WHEN 'curious' THEN 'side-eye' WHEN 'shy' THEN 'wink' WHEN 'hug' THEN 'wink'"
    " WHEN 'moon' THEN 'wink' ELSE expression END"
    " WHERE expression IN ('happy','proud','love','curious','shy','hug','moon')";
// The same rows, read first: a row with an old expression can come back at any time (an
// older program, another writer), so every open looks for one, and only then writes.
constexpr std::string_view kFindOldExpressions =
    "SELECT 1 FROM companions WHERE expression IN ('happy','proud','love','curious','shy','hug','moon') LIMIT 1";

Result<void> rename_old_expressions(Db& db) {
  auto st = db.prepare(kFindOldExpressions);
  if (!st) return std::move(st).error();
  auto found = st->step();
  if (!found) return std::move(found).error();
  // Ends the read before the update begins. In WAL mode a read left open would tie the write to
  // its snapshot, and SQLite refuses that once another connection has committed.
  st->reset();
  if (!*found) return ok();
  return db.run(kRenameExpressions);
}

Result<std::vector<std::string>> column_names(Db& db, std::string_view table) {
  auto st = db.prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return std::move(st).error();
  st->bind(1, table);
  std::vector<std::string> names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    names.push_back(st->text(0));
  }
  return names;
}

bool contains(const std::vector<std::string>& names, std::string_view name) {
  for (const auto& n : names)
    if (n == name) return true;
  return false;
}

struct ColumnAdd {
  std::string_view name;
  std::string_view definition;
};

Result<void> add_missing(Db& db, const std::vector<std::string>& present, std::initializer_list<ColumnAdd> adds) {
  for (const auto& add : adds) {
    if (contains(present, add.name)) continue;
    if (auto r = db.ensure_column("companions", add.name, add.definition); !r) return r;
  }
  return ok();
}

// Additive steps that bring a file of any older version up to the current columns. They run
// inside the opener's transaction; a failure stops the open and keeps the file as it was.
Result<void> migrate_companions(Db& db) {
  // Must come before the rename, which names this column: on a file without it the UPDATE would
  // not even prepare.
  if (auto r = db.ensure_column("companions", "expression", "TEXT NOT NULL DEFAULT 'surprised'"); !r) return r;
  if (auto r = db.run(kRenameExpressions); !r) return r;

  // Read once and used for both lists and the integrations test below. The names added meanwhile
  // are missing from it, which does no harm as the two lists share none.
  auto present = column_names(db, "companions");
  if (!present) return std::move(present).error();
  if (auto r = add_missing(db, *present,
                           {{"skin", "TEXT NOT NULL DEFAULT 'quon'"},
                            {"shape", "TEXT NOT NULL DEFAULT 'classic'"},
                            {"voice", "TEXT NOT NULL DEFAULT ''"},
                            {"effort", "TEXT NOT NULL DEFAULT ''"}});
      !r)
    return r;
  if (auto r = db.ensure_column("companions", "mcp_tools", "INTEGER NOT NULL DEFAULT 1"); !r) return r;

  // SQLite has no IF EXISTS for DROP COLUMN, so dropping a column that is already gone would fail
  // and stop the open.
  if (contains(*present, "integrations"))
    if (auto r = db.exec("ALTER TABLE companions DROP COLUMN integrations;"); !r) return r;
  if (auto r = add_missing(db, *present,
                           {{"connector_ids", "TEXT NOT NULL DEFAULT '[]'"},
                            {"tags", "TEXT NOT NULL DEFAULT '[]'"},
                            {"finish", "TEXT NOT NULL DEFAULT 'classic'"},
                            {"avatar", "TEXT NOT NULL DEFAULT ''"}});
      !r)
    return r;

  if (auto r = db.ensure_column("exchanges", "origin_session_id", "TEXT"); !r) return r;
  return db.ensure_column("exchange_turns", "meta", "TEXT");
}

// Turns a JSON text column into strings: ["a","b"] gives two, [] gives none, and ["a",1] is an
// error. Damaged text is reported and not read as an empty list, since saving such a record would
// wipe what was stored.
Result<std::vector<std::string>> text_list_column(const Statement& row, int index) {
  auto parsed = parse_json(row.text(index), fmt::format("column {}", index));
  auto conversion = [&](std::string_view why) {
    return fail(fmt::format("Conversion error from type Text at index: {}, {}", index, why));
  };
  if (!parsed) return conversion(parsed.error().message);
  if (!parsed->is_array()) return conversion("invalid type: the stored value is not a JSON array of strings");
  std::vector<std::string> items;
  for (const auto& item : *parsed) {
    if (!item.is_string()) return conversion("invalid type: the stored value is not a JSON array of strings");
    items.push_back(item.get<std::string>());
  }
  return items;
}

// created_at 0 puts this row ahead of companions stamped with the clock in list_companions. OR
// IGNORE leaves an existing "quon" untouched, with the user's edits, so the statement may be
// repeated.
constexpr std::string_view kSeedQuon =
    "INSERT OR IGNORE INTO companions (id,name,color,expression,skin,shape,theme,instructions,notes,"
    "provider,model,computer_use,coding_tools,mcp_tools,created_at) "
    "VALUES ('quon','Quon','#C8D2FC','surprised','quon','classic',?1,'','',?2,?3,?4,?5,1,0)";

// The order follows ?1 to ?5 of kSeedQuon: theme, provider, model, computer use, coding tools. The
// model is the one set for the chosen provider; without an entry it is empty, which
// describe_companion_model words as the provider's default.
void bind_seed(Statement& st, const CompanionSettings& settings) {
  auto model = settings.provider_models.find(settings.chat_provider);
  st.bind_all(settings.theme, settings.chat_provider,
              model == settings.provider_models.end() ? std::string() : model->second, settings.computer_use,
              settings.coding_tools);
}

// A cached statement is left reset, whatever the path out.
struct ResetAfter {
  Statement& st;
  ~ResetAfter() { st.reset(); }
};

// Stops at the first row that cannot be read, so one damaged list column makes the whole listing
// fail instead of leaving a companion out unnoticed.
Result<std::vector<Companion>> read_companions(Statement& st) {
  ResetAfter done{st};
  std::vector<Companion> out;
  for (;;) {
    auto row = st.step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    auto c = companion_from_row(st);
    if (!c) return std::move(c).error();
    out.push_back(std::move(*c));
  }
  return out;
}

// The schema, the migrations and the tables of groups and rooms, in one write transaction: two
// first opens would both see a column missing, and the second ALTER would fail.
Result<void> set_up_companions(Db& db) {
  // The steps depend on their order: the migrations alter tables that kSchema has just made sure
  // of. An early return leaves out the commit, so the partial work does not stay.
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).error();
  if (auto r = db.exec(kSchema); !r) return r;
  if (auto r = migrate_companions(db); !r) return r;
  if (auto r = companion_groups_schema(db); !r) return r;
  if (auto r = rooms_schema(db); !r) return r;
  return tx->commit();
}

}  // namespace

// The path goes in as a function, so it is worked out when file_ calls it. set_up_companions goes
// in the same way and must cope with new and old files.
CompanionsStore::CompanionsStore()
    : file_([] { return app_data_dir() / "companions.db"; }, kWalFullSync, set_up_companions) {}

namespace {

// A row with an old expression can come back at any time (an older program, another
// writer), so every lending looks for one.
template <class Opened>
Result<Opened> renamed(Result<Opened> db) {
  // Serves both a lent connection and a separately opened one. A failed rename turns the result
  // into an error, so the caller gets no connection whose rows may still hold old names.
  if (!db) return db;
  if (auto r = rename_old_expressions(*db); !r) return std::move(r).error();
  return db;
}

constexpr std::string_view kHasQuon = "SELECT 1 FROM companions WHERE id='quon'";

// Reads before it writes: while "quon" is there, a listing never waits for another writer.
Result<void> seed(Db& db, const CompanionSettings& settings) {
  {
    auto has_quon = db.cached(kHasQuon);
    if (!has_quon) return std::move(has_quon).error();
    auto present = (*has_quon)->step();
    if (!present) return std::move(present).error();
    if (*present) return ok();
  }
  auto st = db.cached(kSeedQuon);
  if (!st) return std::move(st).error();
  bind_seed(**st, settings);
  return (*st)->run();
}

}  // namespace

Result<LentDb> CompanionsStore::lend() const { return renamed(file_.lend()); }

Result<Db> CompanionsStore::open_at(const std::filesystem::path& file) const { return renamed(file_.open_at(file)); }

std::optional<std::filesystem::path> CompanionsStore::connected_file() const { return file_.shared_file(); }

// The order is a contract with companion_from_row, which reads by index from id at 0 to finish at
// 19. A new column belongs at the end with the next index; placed in the middle it shifts the ones
// after it.
const std::string_view kCompanionColumns =
    "id,name,color,expression,theme,instructions,notes,provider,model,computer_use,coding_tools,mcp_tools,"
    "skin,shape,connector_ids,voice,effort,tags,avatar,finish";

Result<void> seed_initial_companion(Db& db, const CompanionSettings& settings) {
  // Writes without a lookup, unlike seed, so it asks for the write lock even when "quon" exists;
  // save_companion, which calls it, is about to write anyway.
  auto st = db.prepare(kSeedQuon);
  if (!st) return std::move(st).error();
  bind_seed(*st, settings);
  return st->run();
}

Result<Companion> companion_from_row(const Statement& row) {
  Companion c;
  c.id = row.text(0);
  c.name = row.text(1);
  c.color = row.text(2);
  c.expression = row.text(3);
  c.theme = settings::normalize_theme(row.text(4));
  c.instructions = row.text(5);
  c.notes = row.text(6);
  c.provider = row.text(7);
  c.model = row.text(8);
  c.computer_use = row.int64(9) != 0;
  c.coding_tools = row.int64(10) != 0;
  c.mcp_tools = row.int64(11) != 0;
  c.skin = row.text(12);
  // Rows with these three skins read as "quon". The file keeps the old name until a save writes
  // the record back.
  if (c.skin == "velli" || c.skin == "wendel" || c.skin == "pim") c.skin = "quon";
  c.shape = row.text(13);
  auto connectors = text_list_column(row, 14);
  if (!connectors) return std::move(connectors).error();
  c.connector_ids = std::move(*connectors);
  c.voice = row.text(15);
  c.effort = row.text(16);
  auto tags = text_list_column(row, 17);
  if (!tags) return std::move(tags).error();
  c.tags = std::move(*tags);
  c.avatar = row.text(18);
  c.finish = row.text(19);
  reset_companion_face(c);
  return c;
}

Result<std::vector<Companion>> list_companions(const CompanionsStore& owner, const CompanionSettings& settings) {
  static const std::string list = fmt::format("SELECT {} FROM companions ORDER BY created_at,id", kCompanionColumns);
  return owner.use([&](Db& db) -> Result<std::vector<Companion>> {
    if (auto r = seed(db, settings); !r) return std::move(r).error();
    auto st = db.cached(list);
    if (!st) return std::move(st).error();
    return read_companions(**st);
  });
}

Result<Companion> load_companion(const CompanionsStore& owner, std::string_view id, const CompanionSettings& settings) {
  static const std::string load = fmt::format("SELECT {} FROM companions WHERE id=?1", kCompanionColumns);
  auto found = owner.use([&](Db& db) -> Result<std::vector<Companion>> {
    if (auto r = seed(db, settings); !r) return std::move(r).error();
    auto st = db.cached(load);
    if (!st) return std::move(st).error();
    (*st)->bind(1, id);
    return read_companions(**st);
  });
  if (!found) return std::move(found).error();
  if (found->empty()) return fail("Companion no longer exists.");
  return std::move(found->front());
}

// ---- Deletion ------------------------------------------------------------------------------

namespace {

Result<bool> table_exists(Db& db, std::string_view table) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st) return std::move(st).error();
  st->bind(1, table);
  return st->step();
}

struct Membership {
  std::string group_id;
  std::string role;
};

// Collects the rows before leave_groups deletes from the same table, because SQLite does not
// define whether a running SELECT sees such changes.
Result<std::vector<Membership>> memberships(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT group_id, role FROM companion_group_members WHERE companion_id=?1");
  if (!st) return std::move(st).error();
  st->bind(1, id);
  std::vector<Membership> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({st->text(0), st->text(1)});
  }
  return out;
}

Result<std::string> companion_name_or_default(Db& db, std::string_view id) {
  auto st = db.prepare("SELECT name FROM companions WHERE id=?1");
  if (!st) return std::move(st).error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row ? st->text(0) : std::string("A companion");
}

Result<void> leave_groups(Db& db, std::string_view id) {
  auto groups = memberships(db, id);
  if (!groups) return std::move(groups).error();
  auto has_messages = table_exists(db, "companion_group_messages");
  if (!has_messages) return std::move(has_messages).error();
  for (const auto& m : *groups) {
    if (auto r = db.run("DELETE FROM companion_group_members WHERE group_id=?1 AND companion_id=?2", m.group_id, id); !r)
      return r;
    // The leaver's row is already gone, so the subquery cannot pick it again. With a as lead at
    // sort 0, b at 1 and c at 2, removing a makes b the lead; equal sorts go by companion id. In a
    // group left empty the subquery gives NULL, and no row changes.
    if (m.role == "lead") {
      auto r = db.run(
          "UPDATE companion_group_members SET role='lead' WHERE rowid=("
          "SELECT rowid FROM companion_group_members WHERE group_id=?1 ORDER BY sort, companion_id LIMIT 1)",
          m.group_id);
      if (!r) return r;
    }
    // Needs the companions row, which is why delete_rows_locked removes that row after the groups.
    auto name = companion_name_or_default(db, id);
    if (!name) return std::move(name).error();
    // The id is built from group and companion, "left-g1-quon" for example, so with OR IGNORE a
    // second notice for the same pair is dropped and the first one stays.
    if (*has_messages) {
      // The notice is a courtesy; the removal stands without it.
      auto noticed = db.run(
          "INSERT OR IGNORE INTO companion_group_messages (id,group_id,run_id,step,speaker_kind,speaker_id,"
          "speaker_name,to_kind,to_id,reply_to,kind,status,text,evidence,unblock,created_at) "
          "VALUES (?1,?2,NULL,0,'system',NULL,'Quonvelli','group',NULL,NULL,'system','done',?3,NULL,NULL,?4)",
          fmt::format("left-{}-{}", m.group_id, id), m.group_id, fmt::format("{} left the group.", *name),
          static_cast<std::int64_t>(now_unix_ms()));
      if (!noticed) log_line("group {} got no notice that {} left: {}", m.group_id, id, noticed.error().message);
    }
  }
  return ok();
}

// The removal on the shared connection, in one transaction.
Result<void> delete_rows_locked(Db& db, std::string_view id) {
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).error();

  auto has_groups = table_exists(db, "companion_group_members");
  if (!has_groups) return std::move(has_groups).error();
  if (*has_groups)
    if (auto r = leave_groups(db, id); !r) return r;

  auto has_rooms = table_exists(db, "room_members");
  if (!has_rooms) return std::move(has_rooms).error();
  if (*has_rooms)
    if (auto r = db.run("DELETE FROM room_members WHERE companion_id=?1", id); !r) return r;

  // Turns go before exchanges, since the subquery finds them through the exchange rows. Both go by
  // origin, so exchanges in which this companion was just the target stay.
  if (auto r = db.run(
          "DELETE FROM exchange_turns WHERE exchange_id IN (SELECT id FROM exchanges WHERE origin_id=?1)", id);
      !r)
    return r;
  if (auto r = db.run("DELETE FROM exchanges WHERE origin_id=?1", id); !r) return r;
  if (auto r = db.run("DELETE FROM companions WHERE id=?1", id); !r) return r;
  // What the other stores keep of it goes next; until that is done the removal stays recorded.
  if (auto r = db.run("INSERT OR REPLACE INTO companion_removals (companion_id, started_at) VALUES (?1, ?2)", id,
                      static_cast<std::int64_t>(now_unix_ms()));
      !r)
    return r;
  // Rows and removal record take effect together. A crash before this line leaves the companion
  // whole; one after it leaves a record that unfinished_companion_removals reports. An id with no
  // row is recorded just the same.
  return tx->commit();
}

}  // namespace

Result<void> delete_companion_rows(const CompanionsStore& owner, std::string_view id) {
  return owner.use([&](Db& db) { return delete_rows_locked(db, id); });
}

Result<std::vector<std::string>> unfinished_companion_removals(const CompanionsStore& owner) {
  return owner.use([](Db& db) -> Result<std::vector<std::string>> {
    // Drops records whose companion exists again, and the initial companion's whatever its state,
    // because finishing such a removal would delete what a living companion keeps in the other
    // stores.
    if (auto r = db.run("DELETE FROM companion_removals WHERE companion_id=?1 OR companion_id IN (SELECT id FROM companions)",
                        kInitialCompanionId);
        !r)
      return std::move(r).error();
    auto st = db.prepare("SELECT companion_id FROM companion_removals ORDER BY started_at, companion_id");
    if (!st) return std::move(st).error();
    std::vector<std::string> ids;
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      ids.push_back(st->text(0));
    }
    return ids;
  });
}

// Call this after the other stores have let go of the companion; earlier, a crash would leave
// their data with no record to finish by. An unknown id is a success that changes nothing.
Result<void> end_companion_removal(const CompanionsStore& owner, std::string_view id) {
  return owner.use([&](Db& db) { return db.run("DELETE FROM companion_removals WHERE companion_id=?1", id); });
}

// ---- Repairs at start --------------------------------------------------------------------

Result<std::int64_t> stored_exchange_turns() {
  const std::filesystem::path file = app_data_dir() / "companions.db";
  std::error_code ec;
  // No companions store yet means no exchange was ever stored.
  if (!std::filesystem::exists(file, ec)) return std::int64_t{0};
  // Opens the file itself, read-only, so counting runs no migration and seeds nothing.
  auto db = Db::open(file, DbOptions{.read_only = true});
  if (!db) return std::move(db).error();
  // The inner joins leave out turns whose exchange or origin companion is gone: of 5 turns, 2 of
  // them from a removed origin, 3 count.
  auto st = db->prepare(
      "SELECT COUNT(*) FROM exchange_turns t JOIN exchanges e ON e.id=t.exchange_id "
      "JOIN companions origin ON origin.id=e.origin_id");
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row ? st->int64(0) : 0;
}

Result<void> interrupt_running_exchanges(const CompanionsStore& owner) {
  return owner.use([](Db& db) { return db.run("UPDATE exchanges SET status='interrupted' WHERE status='running'"); });
}

namespace {

// Each run is closed on its own: one that fails is logged and the others still close.
Result<void> interrupt_group_runs_locked(Db& db, std::int64_t now_ms) {
  // Deferred takes no write lock until the first UPDATE, so a start with no running group run just
  // reads.
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  std::vector<std::pair<std::string, std::string>> runs;
  {
    // Collected first and closed below: the update changes the status that this SELECT filters by.
    auto st = db.prepare("SELECT id,group_id FROM companion_group_runs WHERE status='running'");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      runs.emplace_back(st->text(0), st->text(1));
    }
  }
  for (const auto& [run_id, group_id] : runs) {
    // A run that cannot be marked stays 'running', so a later start finds it again; its notice is
    // tried regardless.
    if (auto r = db.run("UPDATE companion_group_runs SET status='interrupted',updated_at=?2 WHERE id=?1", run_id, now_ms);
        !r)
      log_line("group run {} not marked interrupted: {}", run_id, r.error().message);
    auto noticed = db.run(
        "INSERT OR IGNORE INTO companion_group_messages (id, group_id, run_id, step, speaker_kind, speaker_id, "
        "speaker_name, to_kind, to_id, reply_to, kind, status, text, evidence, unblock, created_at) "
        "VALUES (?1, ?2, ?3, 0, 'system', NULL, 'Quonvelli', 'group', NULL, NULL, 'system', 'done', ?4, NULL, NULL, ?5)",
        fmt::format("restart-{}", run_id), group_id, run_id, kGroupRestartNotice, now_ms);
    if (!noticed) log_line("group run {} got no restart notice: {}", run_id, noticed.error().message);
  }
  // One commit covers the runs together, so if it fails the marks and notices above are lost and
  // the next start finds the runs again.
  return tx->commit();
}

}  // namespace

Result<void> interrupt_running_group_runs(const CompanionsStore& owner, std::int64_t now_ms) {
  return owner.use([&](Db& db) { return interrupt_group_runs_locked(db, now_ms); });
}

}  // namespace qv::companions
