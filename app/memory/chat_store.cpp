/*
 * Opens the chat database and brings a store of any earlier shape up to the one the other code
 * expects. `open_chat_store` drives it all: it compares the names in the file with those in the
 * schema text, runs the schema when one is absent, renames old thread keys, rebuilds new full-text
 * indexes, adds columns, merges each companion's conversations into one thread and lastly imports
 * facts from old messages. The order matters, since later steps rely on tables, keys and indexes
 * the earlier ones leave. One-time steps record a row in `memory_meta` and are skipped once it
 * exists. Only the fact import may fail without failing the open.
 */
#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/core/clock.h"
#include "app/core/files.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/paths.h"
#include "app/memory/chat_store.h"
#include "app/memory/goals.h"
#include "app/memory/memory.h"

namespace qv::memory {

namespace {

// Tables, indexes and triggers, then the one-time rename of every thread key to the
// built-in companion's, with its marker in the same transaction.
constexpr std::string_view kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS messages (
  provider TEXT NOT NULL,
  seq INTEGER NOT NULL,
  message TEXT NOT NULL,
  PRIMARY KEY (provider, seq));
CREATE TABLE IF NOT EXISTS memory_meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS chat_sessions (provider TEXT PRIMARY KEY, session_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS conversations (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  title TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  archived INTEGER NOT NULL DEFAULT 0,
  api_session_id TEXT,
  folder TEXT,
  messages TEXT NOT NULL DEFAULT '[]');
CREATE INDEX IF NOT EXISTS conversations_provider ON conversations(provider, archived, updated_at DESC);
CREATE TABLE IF NOT EXISTS conversation_folders (
  id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  name TEXT NOT NULL,
  position INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS conversation_folders_provider ON conversation_folders(provider, position);
CREATE TABLE IF NOT EXISTS conversation_active (provider TEXT PRIMARY KEY, session_id TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS goals (
  conversation_id TEXT PRIMARY KEY, objective TEXT NOT NULL, verification TEXT NOT NULL,
  status TEXT NOT NULL, note TEXT NOT NULL, steps INTEGER NOT NULL, max_steps INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS memory_facts (
  id INTEGER PRIMARY KEY,
  companion_id TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  text TEXT NOT NULL,
  kind TEXT NOT NULL DEFAULT 'fact',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  UNIQUE (companion_id, text));
CREATE INDEX IF NOT EXISTS memory_facts_owner ON memory_facts(companion_id, updated_at DESC);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_facts_fts USING fts5(
  text, content='memory_facts', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS memory_facts_insert AFTER INSERT ON memory_facts BEGIN
  INSERT INTO memory_facts_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS memory_facts_delete AFTER DELETE ON memory_facts BEGIN
  INSERT INTO memory_facts_fts(memory_facts_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TRIGGER IF NOT EXISTS memory_facts_update AFTER UPDATE ON memory_facts BEGIN
  INSERT INTO memory_facts_fts(memory_facts_fts, rowid, text) VALUES ('delete', old.id, old.text);
  INSERT INTO memory_facts_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TABLE IF NOT EXISTS memory_excerpts (
  id INTEGER PRIMARY KEY,
  companion_id TEXT NOT NULL,
  provider TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  speaker TEXT NOT NULL,
  text TEXT NOT NULL,
  at INTEGER NOT NULL,
  UNIQUE (conversation_id, speaker, text));
CREATE INDEX IF NOT EXISTS memory_excerpts_owner ON memory_excerpts(companion_id, conversation_id);
CREATE VIRTUAL TABLE IF NOT EXISTS memory_excerpts_fts USING fts5(
  text, content='memory_excerpts', content_rowid='id', tokenize='unicode61 remove_diacritics 2');
CREATE TRIGGER IF NOT EXISTS memory_excerpts_insert AFTER INSERT ON memory_excerpts BEGIN
  INSERT INTO memory_excerpts_fts(rowid, text) VALUES (new.id, new.text);
END;
CREATE TRIGGER IF NOT EXISTS memory_excerpts_delete AFTER DELETE ON memory_excerpts BEGIN
  INSERT INTO memory_excerpts_fts(memory_excerpts_fts, rowid, text) VALUES ('delete', old.id, old.text);
END;
CREATE TABLE IF NOT EXISTS conversation_removals (
  conversation_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  started_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS memory_excerpt_vectors (id INTEGER PRIMARY KEY, model TEXT NOT NULL, vector BLOB NOT NULL);
CREATE TRIGGER IF NOT EXISTS memory_excerpts_drop_vector AFTER DELETE ON memory_excerpts BEGIN
  DELETE FROM memory_excerpt_vectors WHERE id = old.id;
END;
)SQL";

// Once per file; the marker is written in the same transaction.
constexpr std::string_view kCompanionMigration = R"SQL(BEGIN IMMEDIATE;
UPDATE messages SET provider = 'quon:' || provider
  WHERE NOT EXISTS (SELECT 1 FROM memory_meta WHERE key='companion_migration');
INSERT OR IGNORE INTO memory_meta VALUES ('companion_migration','1');
COMMIT;
)SQL";

// Ends the key of the one thread that `merge_companion` leaves per companion. It holds the key's
// only colon, so the merged key is still a one-colon key and the fact import picks it up.
constexpr std::string_view kConversationSuffix = ":conversation";

// Keys with no colon or with two or more fail this test, and the merge and the import leave them
// alone.
bool is_one_colon_key(std::string_view key) { return std::count(key.begin(), key.end(), ':') == 1; }
// For "quon:abc" this gives "quon". A key without a colon would come back whole, so callers test
// `is_one_colon_key` first. The view points into `key` and must not outlive it.
std::string_view companion_part(std::string_view key) { return key.substr(0, key.find(':')); }
// "quon:abc" is legacy; "quon:conversation" is already the merged form, and "a:b:conversation" has
// two colons, so neither is.
bool is_legacy_key(std::string_view key) { return is_one_colon_key(key) && !key.ends_with(kConversationSuffix); }

// Collects the first column of every row. A failing step drops what was read so far, so a caller
// never works from a partial list.
Result<std::vector<std::string>> read_texts(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::move(st).error();
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return out;
    out.push_back(st->text(0));
  }
}

// True only when the query gives a row whose first column is not zero; no row at all counts as
// false, not as an error.
Result<bool> read_flag(Db& db, std::string_view sql) {
  auto st = db.prepare(sql);
  if (!st) return std::move(st).error();
  auto row = st->step();
  if (!row) return std::move(row).error();
  return *row && st->int64(0) != 0;
}

// Adds the two columns that an older `memory_facts` table lacks. Whether `kind` was there is read
// before anything changes, because its absence is what tells that the stored facts still need
// classifying.
Result<void> add_fact_columns(Db& db) {
  auto has_kind = db.has_column("memory_facts", "kind");
  if (!has_kind) return std::move(has_kind).error();
  // `state` is not in the schema text, so a newly created table gets it here as well. This must
  // stay ahead of the early return below, which leaves as soon as `kind` exists.
  if (auto r = db.ensure_column("memory_facts", "state", "TEXT NOT NULL DEFAULT 'active'"); !r) return r;
  if (*has_kind) return ok();
  if (auto r = db.exec("ALTER TABLE memory_facts ADD COLUMN kind TEXT NOT NULL DEFAULT 'fact';"); !r) return r;

  // The ids are gathered first and the rows updated afterwards, so the SELECT is finished and its
  // statement gone before the table it reads is written.
  std::vector<std::int64_t> preferences;
  {
    auto st = db.prepare("SELECT id,text FROM memory_facts");
    if (!st) return std::move(st).error();
    for (;;) {
      auto row = st->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      if (fact_kind(st->text(1)) == "preference") preferences.push_back(st->int64(0));
    }
  }
  // Facts not listed here keep 'fact', the default the new column gave them. Each UPDATE also
  // fires the `memory_facts_update` trigger, so the full-text index must already match the table.
  for (auto id : preferences)
    if (auto r = db.run("UPDATE memory_facts SET kind='preference' WHERE id=?1", id); !r) return r;
  return ok();
}

// A row of `conversations` as the merge needs it; `messages` is still the raw JSON array text,
// parsed only in `merge_companion`.
struct StoredConversation {
  std::string id;
  std::string provider;
  std::string messages;
  std::int64_t updated_at = 0;
};

// Every conversation of companion `companion` under a one-colon key, oldest first.
Result<std::vector<StoredConversation>> companion_conversations(Db& db, std::string_view companion) {
  // The id breaks ties between equal creation times, so the merged message order is the same on
  // each run over the same rows.
  auto st = db.prepare("SELECT id,provider,messages,updated_at FROM conversations ORDER BY created_at,id");
  if (!st) return std::move(st).error();
  std::vector<StoredConversation> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) return rows;
    StoredConversation c{st->text(0), st->text(1), st->text(2), st->int64(3)};
    // The companion is compared in code as the exact text before the colon, so "quo" does not
    // match "quon:abc" as a loose prefix pattern would.
    if (is_one_colon_key(c.provider) && companion_part(c.provider) == companion) rows.push_back(std::move(c));
  }
}

// Gathers all conversations of one companion under "{companion}:conversation": their
// stored lists become the live messages, the newest one is live and the rest archived.
Result<void> merge_companion(Db& db, const std::string& companion) {
  // Must run inside the caller's transaction: it deletes live rows before it writes the merged
  // ones, and a failure between the two must not be committed.
  const std::string target = companion + std::string(kConversationSuffix);
  auto rows = companion_conversations(db, companion);
  if (!rows) return std::move(rows).error();
  // With no conversations there is nothing to rebuild the thread from, so leaving here keeps the
  // live rows from being deleted below.
  if (rows->empty()) return ok();

  std::size_t newest = 0;
  for (std::size_t i = 0; i < rows->size(); ++i)
    if ((*rows)[i].updated_at >= (*rows)[newest].updated_at) newest = i;
  const std::string newest_id = (*rows)[newest].id;

  std::vector<OrderedJson> merged;
  for (const auto& row : *rows) {
    // All lists are parsed before the first DELETE; one that does not read ends the whole merge
    // instead of dropping its messages.
    auto messages = parse_stored_message(row.messages);
    if (!messages) return std::move(messages).error();
    for (std::size_t i = 0; i < messages->size(); ++i) {
      OrderedJson& m = (*messages)[i];
      // The made-up id joins the conversation id and the message's zero-based place in its own
      // list, so the second message of "c1" becomes "c1:1" and equal places in two conversations
      // stay distinct. An existing id is kept, and an element that is not an object is carried
      // over without one.
      if (m.is_object() && !m.contains("quonvelli_message_id")) m["quonvelli_message_id"] = row.id + ":" + std::to_string(i);
      merged.push_back(std::move(m));
    }
  }

  // The target's own live messages are replaced too, so the inserts below never collide
  // with rows left there without a conversation.
  std::set<std::string> keys{target};
  // Several conversations often share a key; the set makes each key be cleared once.
  for (const auto& row : *rows) keys.insert(row.provider);
  for (const auto& key : keys) {
    if (auto r = db.run("DELETE FROM messages WHERE provider=?1", key); !r) return r;
    // The old keys lose their active row too, because their conversations move to the target key
    // below.
    if (auto r = db.run("DELETE FROM conversation_active WHERE provider=?1", key); !r) return r;
  }
  auto insert = db.prepare("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)");
  if (!insert) return std::move(insert).error();
  for (std::size_t i = 0; i < merged.size(); ++i) {
    insert->reset();
    // `seq` restarts at 1 and runs without gaps across all the conversations, in the order they
    // were created. `reset` comes first because the one prepared statement is reused for every
    // row.
    insert->bind_all(target, static_cast<std::int64_t>(i + 1), dump_json(merged[i]));
    if (auto r = insert->run(); !r) return r;
  }
  for (const auto& row : *rows)
    if (auto r = db.run("UPDATE conversations SET provider=?2,archived=(id!=?3) WHERE id=?1", row.id, target, newest_id);
        !r)
      return r;
  return db.run("INSERT OR REPLACE INTO conversation_active(provider,session_id) VALUES (?1,?2)", target, newest_id);
}

// Works in two passes: first it saves the live rows of each legacy thread into that thread's
// conversation, then it merges per companion. The merge reads only saved arrays, so live messages
// not saved in the first pass would be lost when it clears the keys.
Result<void> single_conversation_steps(Db& db) {
  auto keys = read_texts(db, "SELECT provider FROM messages UNION SELECT provider FROM conversations");
  if (!keys) return std::move(keys).error();

  for (const auto& key : *keys) {
    if (!is_legacy_key(key)) continue;
    // A thread may hold live rows without any conversation; this gives it one, so that the rows
    // have a saved list to go into.
    auto id = create_conversation(db, key);
    if (!id) return std::move(id).error();
    // The strict reader is used on purpose: a row that does not parse stops the migration, where
    // the lenient one would skip it and the merge would then delete it.
    auto live = load_live_messages(db, key);
    if (!live) return std::move(live).error();
    OrderedJson list = OrderedJson::array();
    for (auto& m : *live) list.push_back(std::move(m));
    if (auto r = db.run("UPDATE conversations SET messages=?2 WHERE id=?1", *id, dump_json(list)); !r) return r;
  }

  std::set<std::string> companions;  // byte order, no duplicates
  // "a:x" and "a:y" both give "a", so a companion with several threads is merged once and ends
  // with the single key "a:conversation".
  for (const auto& key : *keys)
    if (is_one_colon_key(key)) companions.insert(std::string(companion_part(key)));
  for (const auto& companion : companions)
    if (auto r = merge_companion(db, companion); !r) return r;

  // Written last and in the same transaction as the merge, so the marker exists only if every
  // companion was merged.
  return db.run("INSERT INTO memory_meta(key,value) VALUES ('single_conversation_v1','1')");
}

// The marker is checked before a transaction is opened, so a store already merged pays for one
// small read. Every failure returns before `commit`, and the next open finds no marker and starts
// over.
Result<void> one_conversation_per_companion(Db& db) {
  auto done = read_flag(db, "SELECT EXISTS(SELECT 1 FROM memory_meta WHERE key='single_conversation_v1')");
  if (!done) return std::move(done).error();
  if (*done) return ok();
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  if (auto r = single_conversation_steps(db); !r) return r;
  return tx->commit();
}

// One message list to search for facts, with the key that names the companion and the conversation
// the facts are filed under. A conversation can appear twice, once from its live rows and once
// from its saved array.
struct ImportEntry {
  std::string key;
  std::string conversation_id;
  std::vector<OrderedJson> messages;
};

// Gives the text only for a plain message typed as user: a string, or an array holding exactly one
// text part. Messages with several parts, an attachment name or the `quonvelli_exchange_user` key
// give none, so no fact is taken from them.
std::optional<std::string> user_message_text(const OrderedJson& m) {
  if (!m.is_object()) return std::nullopt;
  auto role = m.find("role");
  if (role == m.end() || *role != "user") return std::nullopt;
  if (m.contains("quonvelli_attachment_name") || m.contains("quonvelli_exchange_user")) return std::nullopt;
  auto content = m.find("content");
  if (content == m.end()) return std::nullopt;
  if (content->is_string()) return content->get<std::string>();
  if (content->is_array() && content->size() == 1) {
    const OrderedJson& part = content->front();
    if (part.is_object() && part.value("type", OrderedJson()) == "text") {
      auto text = part.find("text");
      if (text != part.end() && text->is_string()) return text->get<std::string>();
    }
  }
  return std::nullopt;
}

// Lists live threads first and saved conversations second. The order decides which conversation a
// repeated fact belongs to, since the import keeps the first insert. It also writes:
// `create_conversation` adds one for a thread that has live rows but no active conversation.
Result<std::vector<ImportEntry>> import_work_list(Db& db) {
  std::vector<ImportEntry> work;
  auto keys = read_texts(db, "SELECT DISTINCT provider FROM messages");
  if (!keys) return std::move(keys).error();
  for (const auto& key : *keys) {
    if (!is_one_colon_key(key)) continue;
    auto id = create_conversation(db, key);
    if (!id) return std::move(id).error();
    auto live = load_live_messages(db, key);
    if (!live) return std::move(live).error();
    work.push_back({key, std::move(*id), std::move(*live)});
  }
  // Empty saved lists are left out in SQL, as they could give no fact.
  auto st = db.prepare("SELECT provider,id,messages FROM conversations WHERE messages!='[]'");
  if (!st) return std::move(st).error();
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    std::string key = st->text(0);
    if (!is_one_colon_key(key)) continue;
    auto messages = parse_stored_message(st->text(2));
    if (!messages) return std::move(messages).error();
    work.push_back({std::move(key), st->text(1), std::move(*messages)});
  }
  return work;
}

// Runs without a transaction of its own, so a failure midway can leave some facts stored without
// the marker. The next open then repeats the import, and INSERT OR IGNORE with the unique
// (companion_id, text) pair drops those already there.
Result<void> import_companion_memory(Db& db) {
  auto work = import_work_list(db);
  if (!work) return std::move(work).error();
  auto insert = db.prepare(
      "INSERT OR IGNORE INTO memory_facts(companion_id,conversation_id,text,kind,created_at,updated_at) VALUES "
      "(?1,?2,?3,?4,?5,?5)");
  if (!insert) return std::move(insert).error();
  for (const auto& entry : *work) {
    const std::string companion(companion_part(entry.key));
    bool replied = false;
    // Newest first; user messages after the last reply are never imported.
    for (auto it = entry.messages.rbegin(); it != entry.messages.rend(); ++it) {
      if (!replied) {
        // For user A, assistant B, user C, read from the end: C is skipped, B sets the flag and is
        // skipped itself, and A is the first message searched. A list without any assistant
        // message gives no facts.
        replied = it->is_object() && it->value("role", OrderedJson()) == "assistant";
        continue;
      }
      auto text = user_message_text(*it);
      if (!text) continue;
      auto fact = extract_fact_text(*text);
      if (!fact) continue;
      insert->reset();
      // The parameter ?5 fills both time columns, so an imported fact carries the time of the
      // import, not that of its message.
      insert->bind_all(companion, entry.conversation_id, *fact, fact_kind(*fact),
                       static_cast<std::int64_t>(now_unix_ms()));
      if (auto r = insert->run(); !r) return r;
    }
  }
  // The marker comes after the last entry, so it is absent whenever an entry failed.
  return db.run("INSERT INTO memory_meta(key,value) VALUES ('memory_facts_backfill_v2','1')");
}

// Returns nothing because the store is usable without the imported facts: a failure is logged and
// the open goes on. When the marker itself cannot be read, the import is not tried and that error
// goes to the same log line.
void import_companion_memory_once(Db& db) {
  auto done = read_flag(db, "SELECT COUNT(*) FROM memory_meta WHERE key='memory_facts_backfill_v2'");
  if (done && *done) return;
  Result<void> r = done ? import_companion_memory(db) : Result<void>(std::move(done).error());
  if (!r) log_line("ui  companion memory import skipped: {}", r.error().message);
}

// Every table, index and trigger the schema text creates, read from the text itself.
std::vector<std::string_view> schema_names() {
  constexpr std::string_view kMark = "IF NOT EXISTS ";
  std::vector<std::string_view> names;
  // Each round starts searching after the previous mark. For "IF NOT EXISTS goals (" the name runs
  // from after the mark to the space, giving "goals". A new CREATE in the schema text must keep
  // this exact wording and an unquoted name, or `open_chat_store` will not notice that it is
  // absent. The views point into `kSchema`, which lives as long as the program.
  for (auto at = kSchema.find(kMark); at != std::string_view::npos; at = kSchema.find(kMark, at)) {
    at += kMark.size();
    const auto end = kSchema.find_first_of(" (\n", at);
    names.push_back(kSchema.substr(at, end - at));
  }
  return names;
}

// SQLite keeps tables, indexes and triggers together in `sqlite_master`, so one set answers for
// all three. `std::less<>` lets callers look up a string view without building a string.
Result<std::set<std::string, std::less<>>> stored_names(Db& db) {
  auto st = db.prepare("SELECT name FROM sqlite_master");
  if (!st) return std::move(st).error();
  std::set<std::string, std::less<>> names;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    names.insert(st->text(0));
  }
  return names;
}

// Names of the full-text indexes that do not exist yet; an index created over rows that
// are already there must be rebuilt, or the first update trigger corrupts it.
std::vector<std::string> missing_indexes(const std::set<std::string, std::less<>>& stored) {
  std::vector<std::string> missing;
  for (std::string_view name : {"memory_facts_fts", "memory_excerpts_fts"})
    if (!stored.contains(name)) missing.emplace_back(name);
  return missing;
}

// The 'rebuild' command makes FTS5 discard the index and read its content table again. A table
// name cannot be a bound parameter, so it is formatted into the text.
Result<void> rebuild_indexes(Db& db, const std::vector<std::string>& created) {
  for (const auto& name : created) {
    // The names are this file's own index names.
    if (auto r = db.exec(fmt::format("INSERT INTO {0}({0}) VALUES('rebuild');", name)); !r) return r;
  }
  return ok();
}

}  // namespace

// Only goals with status 'active' change; finished or already paused ones keep their status and
// note, and a second call finds nothing more to do.
Result<void> pause_running_goals(Db& db) {
  // A store that never held a goal has no table yet; it has nothing to pause either.
  if (auto r = ensure_goals_table(db); !r) return r;
  return db.run(
      "UPDATE goals SET status='paused',note='The app restarted during this goal. Review the last result, then "
      "resume.' WHERE status='active'");
}

// The connection is handed out only after every required step has passed; any earlier return gives
// the error instead, so no caller sees a half-upgraded store.
Result<Db> open_chat_store() {
  const std::filesystem::path dir = app_data_dir();
  (void)create_private_dirs(dir);  // a failure shows in the open below

  // WAL with synchronous=NORMAL: a commit waits for no disk sync, and a crash or kill of the
  // program loses nothing committed; only a power loss can take the last commits (the sync
  // happens at each checkpoint). Measured, a sync cost more than a whole round's own time.
  // The journal mode is kept in the file, so an older store on the rollback journal moves
  // to WAL here.
  DbOptions options = kWalNormalSync;
  options.uri = true;
  auto db = Db::open(dir / "memory.db", options);
  if (!db) return std::move(db).error();
  // One read of the schema table; the schema text's two dozen statements each took and
  // released the file's locks even when everything they create is there.
  auto stored = stored_names(*db);
  if (!stored) return std::move(stored).error();
  // Taken from the names read before the schema runs; read afterwards, both indexes would exist
  // and neither would be rebuilt.
  const auto created = missing_indexes(*stored);
  const auto names = schema_names();
  // One absent name is enough to run the whole schema text; its IF NOT EXISTS clauses pass over
  // whatever is already there.
  const bool current =
      std::all_of(names.begin(), names.end(), [&](std::string_view name) { return stored->contains(name); });
  if (!current)
    if (auto r = db->exec(kSchema); !r) return std::move(r).error();
  // The migration's UPDATE reads every stored message even when the marker makes it a no-op,
  // so a store that has the marker skips the batch; the batch still checks it under its
  // write lock, for another process that migrates first.
  auto migrated = read_flag(*db, "SELECT EXISTS(SELECT 1 FROM memory_meta WHERE key='companion_migration')");
  if (!migrated) return std::move(migrated).error();
  if (!*migrated) {
    if (auto r = db->exec(kCompanionMigration); !r) {
      // The batch holds its own transaction; a failure inside it leaves that open.
      if (db->in_transaction())
        if (auto back = db->exec("ROLLBACK"); !back) log_line("ui  chat store schema not rolled back: {}", back.error().message);
      return std::move(r).error();
    }
  }
  // Must come before `add_fact_columns`, whose updates fire a trigger that removes the old text
  // from the index and so needs that text to be in it.
  if (auto r = rebuild_indexes(*db, created); !r) return std::move(r).error();
  // The schema text names this column, but CREATE TABLE IF NOT EXISTS does not alter an existing
  // table, and the check above compares names of tables, not columns.
  if (auto r = db->ensure_column("conversations", "folder", "TEXT"); !r) return std::move(r).error();
  if (auto r = add_fact_columns(*db); !r) return std::move(r).error();
  if (auto r = one_conversation_per_companion(*db); !r) return std::move(r).error();
  // Comes after the merge, so it reads the merged thread and finds the active conversation the
  // merge set.
  import_companion_memory_once(*db);
  return db;
}

}  // namespace qv::memory
