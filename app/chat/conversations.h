#pragma once
// The conversation store: a thread's active conversation, the listing shown in the island
// and the workspace, and the in-memory history of every thread.
//
// The live rows of `messages` for a thread are always its active conversation's messages;
// a saved conversation keeps its messages as a JSON array in its own `messages` column.
//
// Thread safety: functions taking `Chat&` lock what they use themselves, one lock at a time.
// Functions taking `Db&` expect the caller to hold `Chat::store_mutex`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::chat {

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

// {"activeId", "sessions": [{"id","title","updatedAt","archived","active","preview","folder"}],
//  "folders": [{"id","name"}]}
OrderedJson conversation_list_json(const ConversationList& list);

// Only reads the active id; none when the thread has no active row.
Result<std::optional<std::string>> read_active_conversation(Db& db, std::string_view thread_key);
// Takes the store's lock for the one read. "Chat storage is unavailable." without a store.
Result<std::optional<std::string>> current_conversation_locked(Chat& chat, std::string_view thread_key);

// The listing, all under one hold of the store's lock taken by the caller.
Result<ConversationList> query_conversation_list(Db& db, std::string_view thread_key);
// "Chat storage is unavailable." without a store, else the listing under the store's lock.
Result<ConversationList> conversation_list(Chat& chat, std::string_view thread_key);
// The listing's active id, "" when the thread has none.
Result<std::string> active_conversation_id(Chat& chat, std::string_view thread_key);
// The active id, created through `new_conversation_for_thread` when the listing shows none.
Result<std::string> ensure_thread_conversation(Chat& chat, std::string_view thread_key);

// The preview line of a conversation: the newest user or assistant text, at most 90 characters.
std::optional<std::string> conversation_preview(const std::vector<StoredMessage>& messages);

// Appends to the thread's in-memory history; never touches the database.
void push_thread_message(Chat& chat, std::string_view thread_key, StoredMessage message);
// A copy of the thread's in-memory history (empty when it has none).
std::vector<StoredMessage> cached_thread_messages(Chat& chat, std::string_view thread_key);

// The stored messages of one conversation of the thread: the live rows when it is active,
// else its saved array. Fails when the conversation does not belong to the thread.
Result<std::vector<StoredMessage>> read_thread_messages(Db& db, std::string_view thread_key,
                                                        std::string_view conversation_id);

// The messages a turn on this thread should see: those of the conversation a running turn
// belongs to when another one is on screen now, else the live history; none when the thread
// has neither.
std::optional<std::vector<StoredMessage>> load_thread_messages(Chat& chat, std::string_view thread_key);

// ---- Conversation actions ----

struct ConversationActionResult {
  std::string active_id;
  std::vector<StoredMessage> live;
};

// Exactly one id, or none for a new conversation; one transaction under the store's lock.
Result<ConversationActionResult> conversation_action(Chat& chat, std::string_view thread_key,
                                                     std::optional<std::string> select,
                                                     std::optional<std::string> archive,
                                                     std::optional<std::string> remove);
// Starts a new conversation unless the active one is empty; refreshes memory; the listing.
Result<ConversationList> new_conversation_for_thread(Chat& chat, std::string_view thread_key);
// Resets the thread's in-memory state after its active conversation changed.
void forget_cached_thread(Chat& chat, std::string_view thread_key, std::vector<StoredMessage> live);
// Removes everything the thread has stored and cached; never fails.
void delete_provider_conversations(Chat& chat, std::string_view thread_key);

// The LIKE pattern of every thread key of a companion: the id with "\", "%" and "_" escaped
// by "\", then ":%" (for "... LIKE ?1 ESCAPE '\'").
std::string companion_thread_pattern(std::string_view companion_id);
// Removes every thread of a deleted companion from the histories, provider sessions and
// summaries, and from the store its messages, sessions, conversations, folders, active
// marks, memory facts and excerpts. Each statement's failure is ignored; never fails.
void purge_companion_chats(Chat& chat, std::string_view companion_id);

}  // namespace qv::chat
