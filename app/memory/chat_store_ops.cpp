
/*
 * Implements ChatStore's methods over one SQLite connection for chat threads, their conversations,
 * memory excerpts and goals. Callers' methods take mutex_ and check db_ before running SQL, so a
 * closed store answers with an error, false or nothing, while active_locked is run by methods that
 * already hold the lock. A thread's active conversation keeps its messages as rows of the messages
 * table; its other conversations keep theirs as one JSON list in conversations.messages. Writes to
 * a given conversation therefore find out first which one is active. Shared row functions such as
 * create_conversation take no lock and open no transaction themselves.
 */
#include <atomic>
#include <string_view>
#include <utility>

#include "app/core/clock.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/memory/chat_rows.h"
#include "app/memory/fact_lines.h"
#include "app/memory/memory.h"
#include "app/core/mutex.h"

namespace qv::memory {

namespace {

Error unavailable() { return fail(std::string(kChatStorageUnavailable)); }

// Falls back to "?" when the message is not an object, has no id or has one that is not a string,
// so the log line can still be written.
std::string message_id_of(const StoredMessage& message) {
  if (message.is_object())
    if (auto it = message.find("quonvelli_message_id"); it != message.end() && it->is_string())
      return it->get<std::string>();
  return "?";
}

void log_lost(std::string_view thread_key, const StoredMessage& message, std::string_view why) {
  log_line("ui  message {} of {} was not stored: {}", message_id_of(message), thread_key, why);
}

// Text that does not parse counts as no marker. That includes the empty string
// roll_back_stored_rows uses for a NULL message.
bool is_compaction_marker(std::string_view text) {
  auto parsed = parse_ordered_json(text);
  return parsed && parsed->is_object() && parsed->contains("quonvelli_compaction");
}

}  // namespace

// The connection may be absent. The store then starts out closed, and its methods answer as they
// do after close().
ChatStore::ChatStore(std::optional<Db> connection) : db_(std::move(connection)) {
  if (!db_) return;
  // The counter outlives the connection, which closes after it only once no statement runs.
  db_->report_changes(*changes_);
}

// Answers from active_, a cache of active conversation ids that is dropped as soon as the count in
// changes_ differs from the one it was filled under. It needs mutex_ held and db_ open, because it
// dereferences db_ without a check; both callers see to that.
Result<std::optional<std::string>> ChatStore::active_locked(std::string_view thread_key) {
  // The count is taken before the query. If it moves while the query runs, active_read_at_ is
  // already behind, and the next call reads again instead of using the entry.
  const std::uint64_t changes = changes_->count.load(std::memory_order_relaxed);
  // The size test bounds the cache however many thread keys are asked for. It runs before the
  // insert, so the map can reach 4097 entries and is emptied on the next call.
  if (changes != active_read_at_ || active_.size() > 4096) {
    active_.clear();
    active_read_at_ = changes;
  }
  const std::string key(thread_key);
  if (auto it = active_.find(key); it != active_.end()) return it->second;
  auto active = read_active_conversation(*db_, thread_key);
  // A thread without an active conversation is cached too, as an empty optional. A failed read is
  // not, so the next call tries again.
  if (active) active_.emplace(key, *active);
  return active;
}

bool ChatStore::is_open() const {
  qv::MutexLock lock(mutex_);
  return db_.has_value();
}

void ChatStore::close() {
  qv::MutexLock lock(mutex_);
  // Done under the lock, so no method of this store is in the middle of a statement. Later calls
  // find db_ empty and return early.
  db_.reset();
}

Result<std::optional<std::string>> ChatStore::active_conversation(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  return active_locked(thread_key);
}

// Can write: a thread without an active conversation gets one here, and its new id is returned.
Result<std::string> ChatStore::ensure_conversation(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  return create_conversation(*db_, thread_key);
}

// Passes over rows that do not read, so one of them does not hide the rest of the thread. Code
// that moves rows uses load_live_messages, which fails instead.
Result<std::vector<StoredMessage>> ChatStore::live_messages(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  return load_readable_live_messages(*db_, thread_key);
}

Result<std::vector<StoredMessage>> ChatStore::read_thread_messages(std::string_view thread_key,
                                                                   std::string_view conversation_id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  // The namespace prefix is needed: inside the class the bare name finds this method and not the
  // free function.
  return memory::read_thread_messages(*db_, thread_key, conversation_id);
}

// Three outcomes: an error, an empty optional when the conversation is the active one, or the list
// of an inactive one. The list itself may be empty, which is why "active" needs its own answer.
Result<std::optional<std::vector<StoredMessage>>> ChatStore::inactive_conversation_messages(
    std::string_view thread_key, std::string_view conversation_id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  auto active = active_locked(thread_key);
  if (!active) return std::move(active).error();
  if (*active && **active == conversation_id) return std::optional<std::vector<StoredMessage>>();
  auto messages = memory::read_thread_messages(*db_, thread_key, conversation_id);
  if (!messages) return std::move(messages).error();
  return std::optional<std::vector<StoredMessage>>(std::move(*messages));
}

Result<ConversationList> ChatStore::conversation_list(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  return query_conversation_list(*db_, thread_key);
}

// With select, archive and remove all absent this starts a new conversation. The rules are in
// conversation_action_steps; the transaction here makes its writes one unit, so a switch that
// fails halfway leaves the old conversation active with its rows in place.
Result<ConversationActionResult> ChatStore::conversation_action(std::string_view thread_key,
                                                                std::optional<std::string> select,
                                                                std::optional<std::string> archive,
                                                                std::optional<std::string> remove) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  Db& db = *db_;
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  bool active_changed = false;
  auto result = conversation_action_steps(db, thread_key, *active, select, archive, remove, active_changed);
  if (!result) return result;  // the transaction rolls back
  if (auto r = tx->commit(); !r) return std::move(r).error();
  // The steps return an empty list when the active conversation stayed the same, so its rows are
  // read here. When it changed, the result already holds the messages of the new one.
  if (!active_changed) {
    auto live = load_live_messages(db, thread_key);
    if (!live) return std::move(live).error();
    result->live = std::move(*live);
  }
  return result;
}

// Reuses an active conversation that has no messages yet. Asking twice in a row therefore adds one
// conversation: the second call finds no live rows and returns at once.
Result<void> ChatStore::start_new_conversation(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  Db& db = *db_;
  auto id = create_conversation(db, thread_key);
  if (!id) return std::move(id).error();
  auto live = load_live_messages(db, thread_key);
  if (!live) return std::move(live).error();
  if (live->empty()) return ok();
  auto tx = Transaction::begin(db, Transaction::Mode::Deferred);
  if (!tx) return std::move(tx).error();
  bool active_changed = false;
  // Three absent choices select the new-conversation case, which saves the live rows into the
  // conversation `id` and activates an empty one.
  auto result = conversation_action_steps(db, thread_key, *id, std::nullopt, std::nullopt, std::nullopt, active_changed);
  if (!result) return std::move(result).error();
  return tx->commit();
}

// The result says whether the message row was stored. Trouble with the conversation's time or
// title is logged and does not change it.
bool ChatStore::append_live_message(std::string_view thread_key, const StoredMessage& message,
                                    const std::optional<std::string>& title) {
  qv::MutexLock lock(mutex_);
  if (!db_) return false;
  Db& db = *db_;
  // One commit (and one sync) for the message, its conversation's time and title. Should the
  // transaction not start, each statement commits on its own.
  auto tx = Transaction::begin(db);
  if (!tx) log_line("ui  storing a message of {} without a transaction: {}", thread_key, tx.error().message);
  // The new message is not yet among the rows create_conversation searches for a title, so a
  // conversation created here for a thread's first message takes its title from the update below.
  auto conversation = create_conversation(db, thread_key);
  auto seq = next_message_seq(db, thread_key);
  auto inserted = db.run("INSERT INTO messages (provider, seq, message) VALUES (?1, ?2, ?3)", thread_key,
                         seq ? *seq : std::int64_t{1}, dump_json(message));
  if (!inserted) log_lost(thread_key, message, inserted.error().message);
  if (conversation) {
    if (auto r = db.run("UPDATE conversations SET updated_at=?2 WHERE id=?1", *conversation,
                        static_cast<std::int64_t>(now_unix_ms()));
        !r)
      log_line("ui  conversation {} keeps its old time: {}", *conversation, r.error().message);
    // Only the default title is replaced. A conversation already called "Trip" matches no row,
    // which is not an error, and keeps its name.
    if (title)
      if (auto r = db.run("UPDATE conversations SET title=?2 WHERE id=?1 AND title='New conversation'", *conversation,
                          *title);
          !r)
        log_line("ui  conversation {} keeps its old title: {}", *conversation, r.error().message);
  }
  if (tx) {
    if (auto r = tx->commit(); !r) {
      // A failed insert was logged above, so this line is only for a message that was inserted and
      // then lost with the commit.
      if (inserted) log_lost(thread_key, message, r.error().message);
      return false;
    }
  }
  return inserted.ok();
}

// Gives true when the message was added and false when already_there recognises it in the
// conversation's current messages. The callback may be empty. It runs with mutex_ held, so no
// other call on this store can add the message between the check and the write.
Result<bool> ChatStore::append_to_conversation(
    std::string_view thread_key, std::string_view conversation_id, const StoredMessage& message,
    const std::function<bool(const std::vector<StoredMessage>& messages)>& already_there) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  Db& db = *db_;
  // The message and its conversation's time are one commit (and one sync).
  auto tx = Transaction::begin(db);
  if (!tx) return std::move(tx).error();

  auto owner = single_text(db, "SELECT provider FROM conversations WHERE id=?1", conversation_id);
  if (!owner || !*owner) return fail("Conversation no longer exists.");
  if (**owner != thread_key) return fail("Conversation belongs to another companion or provider.");

  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();

  // While a conversation is active its messages column is not kept up to date, so the check and
  // the insert must both use the live rows.
  if (*active && **active == conversation_id) {
    auto live = load_live_messages(db, thread_key);
    if (!live) return std::move(live).error();
    if (already_there && already_there(*live)) return false;
    auto seq = next_message_seq(db, thread_key);
    if (!seq) return std::move(seq).error();
    if (auto r = db.run("INSERT INTO messages(provider,seq,message) VALUES (?1,?2,?3)", thread_key, *seq,
                        dump_json(message));
        !r)
      return std::move(r).error();
  } else {
    // An inactive conversation is one JSON text: it is parsed, extended by one element and written
    // back whole. If it does not parse, the call fails before writing and the stored text stays as
    // it was.
    auto text = single_text(db, "SELECT messages FROM conversations WHERE id=?1", conversation_id);
    if (!text) return std::move(text).error();
    if (!*text) return fail("Conversation no longer exists.");
    auto saved = parse_stored_message(**text);
    if (!saved) return std::move(saved).error();
    if (already_there && already_there(*saved)) return false;
    saved->push_back(message);
    if (auto r = db.run("UPDATE conversations SET messages=?2 WHERE id=?1", conversation_id, compact_array(*saved)); !r)
      return std::move(r).error();
  }
  if (auto r = db.run("UPDATE conversations SET updated_at=?2 WHERE id=?1", conversation_id,
                      static_cast<std::int64_t>(now_unix_ms()));
      !r)
    log_line("ui  conversation {} keeps its old time: {}", conversation_id, r.error().message);
  if (auto r = tx->commit(); !r) return std::move(r).error();
  return true;
}

// Replaces one message of the active conversation. `position` counts from zero in seq order and is
// not a seq itself: with rows of seq 1, 2 and 5, position 2 is the row with seq 5. Any
// conversation but the active one is refused, because its messages are not rows.
Result<void> ChatStore::update_message_at(std::string_view thread_key, std::string_view conversation_id,
                                          std::uint64_t position, const StoredMessage& message) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  Db& db = *db_;
  auto active = read_active_conversation(db, thread_key);
  if (!active) return std::move(active).error();
  if (!*active || **active != conversation_id) return fail("The conversation changed. Choose the message again.");
  auto st = db.cached("SELECT seq FROM messages WHERE provider=?1 ORDER BY seq LIMIT 1 OFFSET ?2");
  if (!st) return fail("Message not found.");
  (*st)->bind(1, thread_key).bind(2, position);
  auto row = (*st)->step();
  if (!row || !*row) return fail("Message not found.");
  const std::int64_t seq = (*st)->int64(0);
  return db.run("UPDATE messages SET message=?3 WHERE provider=?1 AND seq=?2", thread_key, seq, dump_json(message));
}

// Removes the thread's newest message together with the compaction markers stored after it. All
// rows are read before the first delete.
void ChatStore::roll_back_stored_rows(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return;
  Db& db = *db_;
  std::vector<std::pair<std::int64_t, std::string>> rows;  // newest first
  {
    auto st = db.cached("SELECT seq, message FROM messages WHERE provider = ?1 ORDER BY seq DESC");
    if (!st) return;
    (*st)->bind(1, thread_key);
    for (;;) {
      auto row = (*st)->step();
      if (!row) return;  // nothing is deleted after a failed read
      if (!*row) break;
      rows.emplace_back((*st)->int64(0), (*st)->is_null(1) ? std::string() : (*st)->text(1));
    }
  }
  // With seq 5 and 6 as messages and 7 as a marker, 7 and 6 are deleted and 5 stays. The loop ends
  // after the first row that is no marker, even if its delete failed.
  for (const auto& [seq, text] : rows) {
    const bool marker = is_compaction_marker(text);
    if (auto r = db.run("DELETE FROM messages WHERE provider = ?1 AND seq = ?2", thread_key, seq); !r)
      log_line("ui  a rolled-back message stayed in {}: {}", thread_key, r.error().message);
    if (!marker) break;
  }
}

// The first id stored for the active conversation wins. `fresh` is written only while the column
// is NULL, and the value is then read back, so a second call with another `fresh` still returns
// the first id.
Result<std::string> ChatStore::api_session_id(std::string_view thread_key, std::string_view fresh) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  Db& db = *db_;
  auto conversation = create_conversation(db, thread_key);
  if (!conversation) return std::move(conversation).error();
  if (auto r = db.run("UPDATE conversations SET api_session_id=?2 WHERE id=?1 AND api_session_id IS NULL", *conversation,
                      fresh);
      !r)
    return std::move(r).error();
  auto stored = single_text(db, "SELECT api_session_id FROM conversations WHERE id=?1", *conversation);
  if (!stored) return std::move(stored).error();
  if (!*stored) return fail("Conversation not found.");
  return std::move(**stored);
}

// Clears the thread table by table. A failed delete is logged and the remaining tables are still
// cleared, so a failure can leave part of the thread behind.
void ChatStore::delete_thread(std::string_view thread_key) {
  qv::MutexLock lock(mutex_);
  if (!db_) return;
  for (std::string_view sql :
       {"DELETE FROM messages WHERE provider=?1", "DELETE FROM chat_sessions WHERE provider=?1",
        "DELETE FROM conversations WHERE provider=?1", "DELETE FROM conversation_folders WHERE provider=?1",
        "DELETE FROM conversation_active WHERE provider=?1", "DELETE FROM memory_excerpts WHERE provider=?1"})
    if (auto r = db_->run(sql, thread_key); !r) log_line("ui  chat {} not fully cleared: {}", thread_key, r.error().message);
}

// Builds a LIKE pattern for thread keys that start with the companion's id and a colon. The
// wildcards % and _ and the backslash are escaped so that they match only themselves: "a_b"
// becomes "a\_b:%", which does not match "axb:chat". The statement must name the backslash in its
// ESCAPE clause.
std::string companion_thread_pattern(std::string_view companion_id) {
  std::string pattern;
  pattern.reserve(companion_id.size() + 2);
  for (char c : companion_id) {
    if (c == '\\' || c == '%' || c == '_') pattern.push_back('\\');
    pattern.push_back(c);
  }
  pattern += ":%";
  return pattern;
}

// Chat tables are keyed by thread, so they are matched by pattern, while facts and excerpts carry
// the companion's id and are matched exactly. As in delete_thread, a failure does not stop the
// remaining deletes.
void ChatStore::purge_companion(std::string_view companion_id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return;
  const std::string pattern = companion_thread_pattern(companion_id);
  for (std::string_view sql :
       {"DELETE FROM messages WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM chat_sessions WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM conversations WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM conversation_folders WHERE provider LIKE ?1 ESCAPE '\\'",
        "DELETE FROM conversation_active WHERE provider LIKE ?1 ESCAPE '\\'"})
    if (auto r = db_->run(sql, pattern); !r)
      log_line("ui  chats of {} not fully removed: {}", companion_id, r.error().message);
  for (std::string_view sql :
       {"DELETE FROM memory_facts WHERE companion_id=?1", "DELETE FROM memory_excerpts WHERE companion_id=?1"})
    if (auto r = db_->run(sql, companion_id); !r)
      log_line("ui  memory of {} not fully removed: {}", companion_id, r.error().message);
}

// A closed store or a failed read also gives false, so false alone does not prove that there are
// no excerpts.
bool ChatStore::excerpts_exist(std::string_view companion_id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return false;
  auto st = db_->cached("SELECT 1 FROM memory_excerpts WHERE companion_id=?1 LIMIT 1");
  if (!st) return false;
  (*st)->bind(1, companion_id);
  auto row = (*st)->step();
  return row && *row;
}

namespace {

// Whether the companion has an excerpt outside `conversation_id` (any, without one): two
// seeks of the owner index, where the full-text query would rank every match of the
// conversation on screen only to drop it.
Result<bool> excerpts_elsewhere(Db& db, std::string_view companion_id, const std::optional<std::string>& conversation_id) {
  auto st = conversation_id
                ? db.cached("SELECT EXISTS(SELECT 1 FROM memory_excerpts WHERE companion_id=?1 AND conversation_id<?2) "
                            "OR EXISTS(SELECT 1 FROM memory_excerpts WHERE companion_id=?1 AND conversation_id>?2)")
                : db.cached("SELECT EXISTS(SELECT 1 FROM memory_excerpts WHERE companion_id=?1)");
  if (!st) return std::move(st).error();
  (*st)->bind(1, companion_id);
  // The statement without a conversation has no ?2, so the second value is bound only for the
  // longer one.
  if (conversation_id) (*st)->bind(2, *conversation_id);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  return *row && (*st)->int64(0) != 0;
}

}  // namespace

// An empty list means the search found nothing, while nullopt means it could not be done. The
// cheap existence test comes first and spares the full-text query when no excerpt could qualify.
std::optional<std::vector<std::int64_t>> ChatStore::excerpt_ids(std::string_view match, std::string_view companion_id,
                                                                const std::optional<std::string>& conversation_id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return std::nullopt;
  auto elsewhere = excerpts_elsewhere(*db_, companion_id, conversation_id);
  if (!elsewhere) return std::nullopt;
  if (!*elsewhere) return std::vector<std::int64_t>{};
  // SQLite's bm25 gives better matches smaller numbers, so ascending order puts the best first and
  // equal ranks go newest first. IS NOT, unlike <>, also yields a plain true or false when one
  // side is NULL.
  auto st = db_->cached(
      "SELECT e.id FROM memory_excerpts_fts AS idx JOIN memory_excerpts AS e ON e.rowid=idx.rowid WHERE "
      "memory_excerpts_fts MATCH ?1 AND e.companion_id=?2 AND e.conversation_id IS NOT ?3 ORDER BY "
      "bm25(memory_excerpts_fts), e.at DESC LIMIT ?4");
  if (!st) return std::nullopt;
  (*st)->bind(1, match).bind(2, companion_id).bind(3, conversation_id).bind(4, static_cast<std::int64_t>(kExcerptHits));
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::nullopt;
    if (!*row) return ids;
    ids.push_back((*st)->int64(0));
  }
}

// Calls `visit` once for each vector of the given model, outside the given conversation, with
// mutex_ held. False can also come after some rows were visited, so results gathered until then
// are incomplete.
bool ChatStore::each_excerpt_vector(std::string_view model, std::string_view companion_id,
                                    const std::optional<std::string>& conversation_id,
                                    const std::function<void(std::int64_t, std::span<const std::uint8_t>)>& visit) {
  qv::MutexLock lock(mutex_);
  if (!db_) return false;
  auto st = db_->cached(
      "SELECT e.id, v.vector FROM memory_excerpt_vectors AS v JOIN memory_excerpts AS e ON e.id=v.id WHERE "
      "e.companion_id=?1 AND e.conversation_id IS NOT ?2 AND v.model=?3");
  if (!st) return false;
  (*st)->bind(1, companion_id).bind(2, conversation_id).bind(3, model);
  for (;;) {
    auto row = (*st)->step();
    if (!row) return false;
    if (!*row) return true;
    // The span owns no bytes; `visit` must copy whatever it needs after it returns.
    visit((*st)->int64(0), (*st)->blob_view(1));
  }
}

// Returns the excerpt's time and conversation id, in that order. An id with no row is a success
// with an empty optional, not an error.
Result<std::optional<std::pair<std::int64_t, std::string>>> ChatStore::excerpt_rank_data(std::int64_t id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  auto st = db_->cached("SELECT at, conversation_id FROM memory_excerpts WHERE id=?1");
  if (!st) return std::move(st).error();
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::pair<std::int64_t, std::string>>();
  return std::optional<std::pair<std::int64_t, std::string>>(std::pair((*st)->int64(0), (*st)->text(1)));
}

Result<std::optional<ExcerptLine>> ChatStore::excerpt_line(std::int64_t id) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  auto st = db_->cached("SELECT speaker, text, at, conversation_id FROM memory_excerpts WHERE id=?1");
  if (!st) return std::move(st).error();
  (*st)->bind(1, id);
  auto row = (*st)->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<ExcerptLine>();
  return std::optional<ExcerptLine>(ExcerptLine{(*st)->text(0), (*st)->text(1), (*st)->int64(2), (*st)->text(3)});
}

Result<std::vector<std::string>> ChatStore::fact_lines(std::string_view companion_id, std::string_view query) {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  return memory_fact_lines(*db_, companion_id, query);
}

Result<void> ChatStore::pause_running_goals() {
  qv::MutexLock lock(mutex_);
  if (!db_) return unavailable();
  return memory::pause_running_goals(*db_);
}

}  // namespace qv::memory
