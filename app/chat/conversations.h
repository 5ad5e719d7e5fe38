#pragma once
// A thread's conversations as the chat engine sees them: the stored ones in the chat store
// (`app/memory/chat_store.h`) and the in-memory history of every thread.
//
// Thread safety: functions taking `Chat&` lock what they use themselves; a map's lock is
// taken before a store operation, never after.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/memory/chat_store.h"

namespace qv::chat {

using memory::ConversationActionResult;
using memory::ConversationFolder;
using memory::ConversationList;
using memory::ConversationSession;
using memory::companion_thread_pattern;
using memory::conversation_preview;

// {"activeId", "sessions": [{"id","title","updatedAt","archived","active","preview","folder"}],
//  "folders": [{"id","name"}]}
OrderedJson conversation_list_json(const ConversationList& list);

// "Chat storage is unavailable." without a store, else the listing.
Result<ConversationList> conversation_list(Chat& chat, std::string_view thread_key);
// The listing's active id, "" when the thread has none.
Result<std::string> active_conversation_id(Chat& chat, std::string_view thread_key);
// The active id, created through `new_conversation_for_thread` when the listing shows none.
Result<std::string> ensure_thread_conversation(Chat& chat, std::string_view thread_key);

// The thread's cached history, read from its live rows on the thread's first use (a thread
// whose rows cannot be read starts empty). A change other than an append goes through
// `ThreadHistory::edit`.
ThreadHistory& thread_history_locked(Chat& chat, std::string_view thread_key) REQUIRES(chat.histories_mutex);

// Reads every thread's live rows into the histories at start, so what the program shows of
// a thread it has not used yet (a companions' peer thread) is there after a restart. A thread
// already held is kept; rows that do not read are skipped. Takes the store's lock, then the
// histories' lock for one thread at a time.
void load_stored_histories(Chat& chat);

// Appends to the thread's in-memory history; never writes the database.
void push_thread_message(Chat& chat, std::string_view thread_key, StoredMessage message);
// A copy of the thread's in-memory history (empty when it has none).
std::vector<StoredMessage> cached_thread_messages(Chat& chat, std::string_view thread_key);
// The same history given to `read` without a copy (empty when the thread has none). `read`
// runs under `chat.histories_mutex` and takes no chat lock.
void read_cached_thread_messages(Chat& chat, std::string_view thread_key,
                                 const std::function<void(const ThreadHistory&)>& read);

// The messages a turn on this thread should see: those of the conversation a running turn
// belongs to when another one is on screen now, else the live history; none when the thread
// has neither.
std::optional<std::vector<StoredMessage>> load_thread_messages(Chat& chat, std::string_view thread_key);
// The same messages given to `read` without a copy; false (and `read` not called) when there
// are none. A live history is read under `chat.histories_mutex`: `read` takes no chat lock
// but a kept walk's. Another conversation's messages come as a history of a mark of its own.
bool read_thread_messages(Chat& chat, std::string_view thread_key,
                          const std::function<void(const ThreadHistory&)>& read);

// ---- Conversation actions ----

// Exactly one id, or none for a new conversation; one transaction.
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

// Removes every thread of a deleted companion from the histories, provider sessions and
// summaries, and from the store its messages, sessions, conversations, folders, active
// marks, memory facts and excerpts. Each statement's failure is ignored; never fails.
void purge_companion_chats(Chat& chat, std::string_view companion_id);

}  // namespace qv::chat
