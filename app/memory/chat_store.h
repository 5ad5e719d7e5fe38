#pragma once
// The chat store `memory.db` as one module: its connection, kept open for the program's
// life, and every query of its threads, conversations, folders, excerpts, facts and goals.
//
// A thread is addressed by its key (the `provider` column). The live rows of `messages` for
// a thread are always its active conversation's messages, in `seq` order; a saved
// conversation keeps its messages as a JSON array in its own `messages` column.
//
// Thread safety: every `ChatStore` operation takes the store's own lock for its whole run and
// takes no other lock, so a caller may hold a lock of its own (a map of the chat engine)
// while calling one; the store never calls out while it holds its lock. Statements are
// prepared once per connection and kept (`Db::cached`).

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/mutex.h"

namespace qv::memory {

// One message of a thread: the provider's shape plus the program's "quonvelli_" keys.
using StoredMessage = OrderedJson;

inline constexpr std::string_view kChatStorageUnavailable = "Chat storage is unavailable.";
// Each ranking of the excerpts for a turn keeps at most this many.
inline constexpr std::size_t kExcerptHits = 50;

struct ConversationSession {
  std::string id;
  std::string title;
  std::int64_t updated_at = 0;
  bool archived = false;
  bool active = false;
  std::optional<std::string> preview;
  std::optional<std::string> folder;
};

struct ConversationFolder {
  std::string id;
  std::string name;
};

struct ConversationList {
  std::string active_id;  // "" when the thread has none
  std::vector<ConversationSession> sessions;
  std::vector<ConversationFolder> folders;
};

// A deleted conversation whose clean-up past this store has not ended yet.
struct ConversationRemoval {
  std::string conversation_id;
  std::string thread_key;
};

struct ConversationActionResult {
  std::string active_id;
  std::vector<StoredMessage> live;
};

// One excerpt of an earlier conversation, as the memory block shows it.
struct ExcerptLine {
  std::string speaker;
  std::string text;
  std::int64_t at = 0;
  std::string conversation_id;
};

class ChatStore {
 public:
  // `connection` is the opened `memory.db` (see `open_chat_store`), or nullopt when it could
  // not be opened: every operation then answers "Chat storage is unavailable." or nothing.
  explicit ChatStore(std::optional<Db> connection);
  ChatStore(const ChatStore&) = delete;
  ChatStore& operator=(const ChatStore&) = delete;

  bool is_open() const;
  // Closes the connection for good; later operations find the store unavailable.
  void close();

  // ---- Threads and conversations ----

  // The thread's active conversation id; none when it has none. Creates nothing.
  Result<std::optional<std::string>> active_conversation(std::string_view thread_key);
  // The thread's active conversation id, creating and activating one when it has none.
  Result<std::string> ensure_conversation(std::string_view thread_key);
  // The thread's live rows, oldest first; a row that does not read is skipped with a log line.
  Result<std::vector<StoredMessage>> live_messages(std::string_view thread_key);
  // The messages of one conversation of the thread: the live rows when it is the active
  // one, else its saved array. "Conversation not found." and "Conversation belongs to
  // another companion or provider." when it is not the thread's.
  Result<std::vector<StoredMessage>> read_thread_messages(std::string_view thread_key,
                                                          std::string_view conversation_id);
  // Like `read_thread_messages`, but none when the conversation is the active one (its live
  // rows are the caller's in-memory history then), under one hold of the lock.
  Result<std::optional<std::vector<StoredMessage>>> inactive_conversation_messages(std::string_view thread_key,
                                                                                   std::string_view conversation_id);
  // The listing shown in the island and the workspace; makes sure an active conversation
  // exists first.
  Result<ConversationList> conversation_list(std::string_view thread_key);
  // Exactly one id, or none for a new conversation; one transaction. A removal is recorded
  // in it and stays recorded until `end_conversation_removal`.
  Result<ConversationActionResult> conversation_action(std::string_view thread_key, std::optional<std::string> select,
                                                       std::optional<std::string> archive,
                                                       std::optional<std::string> remove);
  // Makes sure the thread has an active conversation and, when that one holds live
  // messages, saves them and starts a new empty one.
  Result<void> start_new_conversation(std::string_view thread_key);

  // ---- Titles and folders (names already normalised by the caller) ----

  // "Conversation not found." / "Conversation belongs to another companion or provider."
  // when the id is not the thread's; `updated_at` stays.
  Result<void> rename_conversation(std::string_view thread_key, std::string_view conversation_id,
                                   std::string_view title);
  // Files the conversation into `folder` (none takes it out). "Folder not found." /
  // "Folder belongs to another companion." for a folder not the thread's.
  Result<void> move_conversation(std::string_view thread_key, std::string_view conversation_id,
                                 const std::optional<std::string>& folder);
  // A new folder with id `folder_id`, placed after the thread's other folders.
  Result<void> create_folder(std::string_view thread_key, std::string_view folder_id, std::string_view name);
  Result<void> rename_folder(std::string_view thread_key, std::string_view folder_id, std::string_view name);
  // Takes the folder's conversations out of it and removes it, in one transaction.
  Result<void> delete_folder(std::string_view thread_key, std::string_view folder_id);
  // Deletes the goals whose conversation no longer exists; failures are ignored.
  void prune_orphan_goals();
  // The removals recorded and never ended (an exit cut them off), oldest first.
  Result<std::vector<ConversationRemoval>> unfinished_conversation_removals();
  Result<void> end_conversation_removal(std::string_view conversation_id);

  // ---- Messages ----

  // Stores `message` as the thread's next live row, with its conversation's time and (when
  // still "New conversation") title from `title`, in one transaction. A part that fails is
  // logged with the thread key and message id; the result says whether the row is stored.
  bool append_live_message(std::string_view thread_key, const StoredMessage& message,
                           const std::optional<std::string>& title);
  // Writes one message into a given conversation of the thread, active or saved, with the
  // conversation's time, in one transaction. False when `already_there` says the message is
  // among that conversation's messages.
  Result<bool> append_to_conversation(
      std::string_view thread_key, std::string_view conversation_id, const StoredMessage& message,
      const std::function<bool(const std::vector<StoredMessage>& messages)>& already_there);
  // Replaces the live row at `position` (0 is the oldest) while `conversation_id` is the
  // thread's active conversation.
  Result<void> update_message_at(std::string_view thread_key, std::string_view conversation_id, std::uint64_t position,
                                 const StoredMessage& message);
  // Deletes the newest live row, and the next older ones while each deleted row was a
  // compaction marker. A failing read deletes nothing; a failing delete is logged.
  void roll_back_stored_rows(std::string_view thread_key);

  // The conversation's provider API session id: set to `fresh` when it has none yet, then
  // read back. Creates the thread's conversation when it has none.
  Result<std::string> api_session_id(std::string_view thread_key, std::string_view fresh);

  // ---- Removal ----

  // Everything the thread has stored; each failure is logged.
  void delete_thread(std::string_view thread_key);
  // Every thread of a deleted companion (keys matching `companion_thread_pattern`), and its
  // memory facts and excerpts; each failure is logged.
  void purge_companion(std::string_view companion_id);

  // ---- Memory ----

  bool excerpts_exist(std::string_view companion_id);
  // The excerpts of other conversations matching the full-text `match`: ids by rank, at
  // most 50; none when a query fails.
  std::optional<std::vector<std::int64_t>> excerpt_ids(std::string_view match, std::string_view companion_id,
                                                       const std::optional<std::string>& conversation_id);
  // Hands `visit` the id and stored vector of each excerpt of other conversations that has a
  // vector of `model`, under the store's lock; false when a query fails.
  bool each_excerpt_vector(std::string_view model, std::string_view companion_id,
                           const std::optional<std::string>& conversation_id,
                           const std::function<void(std::int64_t, std::span<const std::uint8_t>)>& visit);
  // The time and conversation of an excerpt; none when it is gone, a failure when the read fails.
  Result<std::optional<std::pair<std::int64_t, std::string>>> excerpt_rank_data(std::int64_t id);
  Result<std::optional<ExcerptLine>> excerpt_line(std::int64_t id);
  // See `memory_fact_lines`.
  Result<std::vector<std::string>> fact_lines(std::string_view companion_id, std::string_view query);
  // Pauses the goals that were active when the program last stopped.
  Result<void> pause_running_goals();

  // Runs `fn(Db&)` under the store's lock: for checks that need a query of their own. Its
  // result type must take an `Error`.
  template <class F>
  auto use(F&& fn) -> decltype(fn(std::declval<Db&>())) {
    qv::MutexLock lock(mutex_);
    if (!db_) return fail(std::string(kChatStorageUnavailable));
    return fn(*db_);
  }

  // The connection without its lock, for a test's setup and checks while nothing else uses
  // the store; null when it is closed.
  Db* unguarded_connection() NO_THREAD_SAFETY_ANALYSIS { return db_ ? &*db_ : nullptr; }

 private:
  // The thread's active conversation from memory while the connection changed no row since it
  // was read; a turn asks for it on every read of its history.
  Result<std::optional<std::string>> active_locked(std::string_view thread_key) REQUIRES(mutex_);

  mutable qv::Mutex mutex_;
  std::optional<Db> db_ GUARDED_BY(mutex_);
  // Counts the connection's writes to the active conversations and its rollbacks; it is
  // bumped inside statements, which already hold `mutex_`, so nothing else is touched there.
  std::shared_ptr<TableChanges> changes_ = std::make_shared<TableChanges>("conversation_active");
  std::uint64_t active_read_at_ GUARDED_BY(mutex_) = 0;
  std::unordered_map<std::string, std::optional<std::string>> active_ GUARDED_BY(mutex_);
};

// ---- Row functions over an open connection (the caller holds its lock) ----

// The thread's live messages in `seq` order. A row whose text does not read fails the whole
// read with the reader's message: whoever moves or lists the rows must not do so without it.
Result<std::vector<StoredMessage>> load_live_messages(Db& db, std::string_view thread_key);
// The same rows as the history cache takes them in: a row that does not read is skipped
// with a log line naming the thread and its `seq`, and stays stored as it is.
Result<std::vector<StoredMessage>> load_readable_live_messages(Db& db, std::string_view thread_key);
// Every thread's live messages, grouped by thread in key order and each in `seq` order; a
// row that does not read is skipped.
Result<std::vector<std::pair<std::string, std::vector<StoredMessage>>>> load_all_live_messages(Db& db);
// The elements of a conversation's stored `messages` array, keys in their stored order.
Result<std::vector<StoredMessage>> parse_stored_message(std::string_view text);
// Only reads the active id; none when the thread has no active row.
Result<std::optional<std::string>> read_active_conversation(Db& db, std::string_view thread_key);
// The thread's live conversation id; creates and activates a conversation (titled after
// the live messages, else "New conversation") when the thread has none.
Result<std::string> create_conversation(Db& db, std::string_view thread_key);
Result<std::vector<StoredMessage>> read_thread_messages(Db& db, std::string_view thread_key,
                                                        std::string_view conversation_id);
// "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE provider = ?1".
Result<std::int64_t> next_message_seq(Db& db, std::string_view thread_key);
Result<ConversationList> query_conversation_list(Db& db, std::string_view thread_key);

// The LIKE pattern of every thread key of a companion: the id with "\", "%" and "_" escaped
// by "\", then ":%" (for "... LIKE ?1 ESCAPE '\'").
std::string companion_thread_pattern(std::string_view companion_id);

// ---- Texts of stored messages ----

// The title a user message gives a new conversation: its collapsed text, at most 60
// characters; nullopt for any other message.
std::optional<std::string> conversation_title_from_message(const StoredMessage& message);
// The preview line of a conversation: the newest user or assistant text, at most 90 characters.
std::optional<std::string> conversation_preview(const std::vector<StoredMessage>& messages);
// Splits at runs of Unicode white space and joins the pieces with one space.
std::string collapse_whitespace(std::string_view text);

}  // namespace qv::memory
