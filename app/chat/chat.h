#pragma once
// The chat engine's managed state and the conversation-store operations that the chat
// store's opening and the start-up sequence need.
//
// Thread safety: `Chat` is shared by every command and turn. The store connection and each
// of the four maps have their own mutex; no function here holds two of them at once. The
// store-level functions take a connection whose lock the caller already holds. The thread
// records, the thread states and the turn queue keep their own locks inside.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/thread_access.h"
#include "app/chat/thread_states.h"
#include "app/chat/turn_queue.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/core/thread_annotations.h"

namespace qv::chat {

inline constexpr std::string_view kChatStorageUnavailable = "Chat storage is unavailable.";

// A thread's context summary: its text and how many messages it covers.
struct ThreadSummary {
  std::string text;
  std::size_t covered = 0;
};

// The managed state of the chat engine; created once at start and kept until exit.
struct Chat {
  // `connection` is the open chat store, or nullopt when it could not be opened.
  explicit Chat(std::optional<Db> connection) : store(std::move(connection)) {}
  Chat(const Chat&) = delete;
  Chat& operator=(const Chat&) = delete;

  mutable std::mutex store_mutex;
  std::optional<Db> store GUARDED_BY(store_mutex);

  // Thread key -> the thread's live messages, oldest first.
  mutable std::mutex histories_mutex;
  std::map<std::string, std::vector<OrderedJson>> histories GUARDED_BY(histories_mutex);

  // Thread key -> the provider API session id of its conversation.
  mutable std::mutex api_sessions_mutex;
  std::map<std::string, std::string> api_sessions GUARDED_BY(api_sessions_mutex);

  // Thread key -> its current context summary.
  mutable std::mutex summaries_mutex;
  std::map<std::string, ThreadSummary> summaries GUARDED_BY(summaries_mutex);

  // Thread key -> id of the conversation a running turn writes into.
  mutable std::mutex turn_sessions_mutex;
  std::map<std::string, std::string> turn_sessions GUARDED_BY(turn_sessions_mutex);

  // Texts waiting for running turns, run parents and outside-content marks.
  ThreadRecords threads;
  // The live state and withheld tools of threads whose turn runs.
  ThreadStates thread_states;
  // The queued turns and the worker's pass flag.
  TurnQueue queue;
};

// Fills `histories` with every stored thread, read in one ordered query. Rows that cannot
// be read or whose text is not JSON are left out. Does nothing without a store.
void load_stored_histories(Chat& chat);

// Brings finished companion-to-companion exchanges back into their conversations. This
// build has no exchange recovery: it restores nothing, succeeds only when `companions.db`
// holds no exchange turn to look at, and otherwise returns the sentence saying so.
Result<void> restore_exchanges_at_start(Chat& chat);

// ---- Conversation store (caller holds the store lock) ----

// The thread's live messages in `seq` order, keys in their stored order. A row whose text
// is not JSON is skipped with a log line naming the thread and its `seq`, so one bad row
// does not take the whole thread down; a failing read of the table fails.
Result<std::vector<OrderedJson>> load_live_messages(Db& db, std::string_view thread_key);

// The elements of a conversation's stored `messages` array, keys in their stored order.
Result<std::vector<OrderedJson>> parse_stored_message(std::string_view text);

// The title a user message gives a new conversation: its collapsed text, at most 60
// characters; nullopt for any other message.
std::optional<std::string> conversation_title_from_message(const OrderedJson& message);

// The thread's live conversation id; creates and activates a conversation (titled after
// the live messages, else "New conversation") when the thread has none.
Result<std::string> create_conversation(Db& db, std::string_view thread_key);

}  // namespace qv::chat
