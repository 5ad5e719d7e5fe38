#pragma once
// The thread message store as the chat engine uses it: reading, rewriting by position and
// marking the messages of a thread's cached history, the thread's conversation and API
// session ids, and the change event of a companion's conversation.
//
// Thread safety: safe from any task. Lock order: a map of `Chat` (session map, history
// cache or API-session map) first, then the chat store's own lock; the store never takes a
// map's lock.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/companions/store.h"
#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
class Shared;
}

namespace qv::chat {

// The request id of the newest message that carries one as text; none when no message does.
std::optional<std::string> last_request_id(const std::vector<StoredMessage>& messages);

// A message's id: its text `quonvelli_message_id`, else "{conversation}:{position}".
std::string message_id_at(const StoredMessage& message, std::string_view conversation_id, std::size_t position);

// True for 1 to 64 bytes of UTF-8 whose every character is at U+00A0 or above and none
// white space.
bool is_emoji_reaction(std::string_view text);

// The ids of the thread's active conversation as its history shows them, the history
// loaded into the cache when it was not there.
Result<std::vector<std::string>> thread_message_ids(Chat& chat, std::string_view thread_key);

// Sets `field` of the message with id `message_id`, one that the thread's history shows, to
// `value` (JSON null without one), in the store and then in the cached history; a failed
// rewrite leaves both as they were.
Result<void> set_message_metadata(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                  std::string_view message_id, std::string_view field,
                                  std::optional<std::string> value);
// The same for any JSON value, unchecked: for the program's own metadata records.
Result<void> set_message_field(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                               std::string_view message_id, std::string_view field, OrderedJson value);

// The conversation a running turn of the thread writes into, else the thread's active one
// (created when it has none).
Result<std::string> cached_active_session(Chat& chat, std::string_view thread_key);

// The provider API session id of the thread's conversation: kept once chosen, and stored
// with the conversation so it survives restarts; a fresh one when the store cannot keep it.
std::string conversation_api_session_id(Chat& chat, std::string_view thread_key);

// "{companion}:conversation" while the companion's provider is still `provider`.
Result<std::string> resolve_goal_conversation(const companions::CompanionsStore& store, settings::Shared& shared, std::string_view companion_id,
                                              std::string_view provider);

// `chat-history-changed` {"companionId"} to every window, only for a key of a companion's
// conversation ("{companion}:conversation").
void emit_chat_history_changed(ipc::EventSink* events, std::string_view thread_key);

}  // namespace qv::chat
