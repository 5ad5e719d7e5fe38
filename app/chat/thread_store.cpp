/*
 * Finds, marks and identifies the messages of a thread, and hands out the ids a turn runs under. A
 * reaction is checked against the history as it is shown, then goes through the general field
 * setter, which finds the row by id and rewrites the store before the cache. Ids of running turns
 * and API sessions are looked up in maps of the shared chat state first, with the stored
 * conversation behind them. Each of these maps is touched only under its own mutex.
 */
#include "app/chat/thread_store.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <fmt/format.h>

#include "app/chat/conversations.h"
#include "app/chat/history_view.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"
#include "app/core/mutex.h"

namespace qv::chat {

namespace {

constexpr std::string_view kConversationSuffix = ":conversation";

}  // namespace

std::optional<std::string> last_request_id(const std::vector<StoredMessage>& messages) {
  // Walks from newest to oldest, so the first hit is the latest id; messages without one are
  // passed over.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (auto id = meta_text(*it, "quonvelli_request_id")) return id;
  return std::nullopt;
}

std::string message_id_at(const StoredMessage& message, std::string_view conversation_id, std::size_t position) {
  if (auto id = meta_text(message, "quonvelli_message_id")) return std::move(*id);
  // The fallback depends on the place: the fifth message of conversation "abc" without an id of
  // its own is "abc:4". The position must therefore be the index in the full history, and such an
  // id names another message once rows before it come or go.
  return fmt::format("{}:{}", conversation_id, position);
}

bool is_emoji_reaction(std::string_view text) {
  if (text.empty() || text.size() > 64) return false;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c;
    // U8_NEXT moves `i` past the whole sequence, which is why the loop has no step. A thumbs-up
    // (U+1F44D, four bytes) passes in one round; "ok" fails at its first letter, 0x6F.
    U8_NEXT(bytes, i, length, c);
    if (c < 0xA0 || u_isUWhiteSpace(c)) return false;  // also a byte that is not UTF-8 (c < 0)
  }
  return true;
}

Result<std::vector<std::string>> thread_message_ids(Chat& chat, std::string_view thread_key) {
  auto conversation = active_conversation_id(chat, thread_key);
  if (!conversation) return std::move(conversation).error();
  std::vector<std::string> ids;
  qv::MutexLock lock(chat.histories_mutex);
  const auto& history = thread_history_locked(chat, thread_key);
  ids.reserve(history.size());
  for (std::size_t i = 0; i < history.size(); ++i) ids.push_back(message_id_at(history[i], *conversation, i));
  return ids;
}

Result<void> set_message_metadata(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                                  std::string_view message_id, std::string_view field,
                                  std::optional<std::string> value) {
  // Without a value the check is skipped and JSON null is written, which clears the reaction.
  if (value && !is_emoji_reaction(*value)) return fail("Choose a valid emoji reaction.");
  // A reaction goes only on a message the history shows: not on a tool result, a goal's
  // prompt or a first line folded into its reply, whose ids the stored rows still carry.
  auto shown = thread_history_json(chat, thread_key);
  if (!shown) return std::move(shown).error();
  const bool listed = std::any_of(shown->begin(), shown->end(), [&](const OrderedJson& entry) {
    auto id = entry.find("messageId");
    return id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == message_id;
  });
  if (!listed) return fail("This message is no longer available.");
  return set_message_field(chat, thread_key, conversation_id, message_id, field, json_or_null(value));
}

Result<void> set_message_field(Chat& chat, std::string_view thread_key, std::string_view conversation_id,
                               std::string_view message_id, std::string_view field, OrderedJson value) {
  // Must stay ahead of the lock below, because thread_message_ids takes the same mutex itself. It
  // also brings the history into the cache, where the next lookup expects it.
  auto shown = thread_message_ids(chat, thread_key);
  if (!shown) return std::move(shown).error();
  if (std::find(shown->begin(), shown->end(), message_id) == shown->end())
    return fail("This message is no longer available.");

  // Held across the store's rewrite, so the cached list and the stored rows change together.
  qv::MutexLock lock(chat.histories_mutex);
  auto it = chat.histories.find(std::string(thread_key));
  // The mutex was free for a moment since the ids were read, so the entry is looked up again and
  // not assumed.
  if (it == chat.histories.end()) return fail("This conversation is no longer available.");
  auto& history = it->second;
  for (std::size_t i = 0; i < history.size(); ++i) {
    // Built with the caller's conversation id. If that is not the active one, a positional id such
    // as "a:2" passes the check above but is compared with "b:2" here, and the call ends in
    // "Message not found."
    if (message_id_at(history[i], conversation_id, i) != message_id) continue;
    StoredMessage changed = history[i];
    if (!changed.is_object()) changed = StoredMessage::object();
    changed[std::string(field)] = std::move(value);
    if (!chat.store.is_open()) return fail(std::string(kChatStorageUnavailable));
    // The index in the cached list addresses the stored row, so both must hold the same messages
    // in the same order. The change is made on a copy, and a refusal here returns with the cache
    // untouched.
    if (auto r = chat.store.update_message_at(thread_key, conversation_id, i, changed); !r) return r;
    history.edit()[i] = std::move(changed);
    return ok();
  }
  return fail("Message not found.");
}

Result<std::string> cached_active_session(Chat& chat, std::string_view thread_key) {
  {
    // The inner scope lets go of this mutex before the active conversation is looked up.
    qv::MutexLock lock(chat.turn_sessions_mutex);
    auto it = chat.turn_sessions.find(std::string(thread_key));
    if (it != chat.turn_sessions.end()) return it->second;
  }
  return active_conversation_id(chat, thread_key);
}

std::string conversation_api_session_id(Chat& chat, std::string_view thread_key) {
  // Held through the store call, so two callers asking at once for a new thread get the same id.
  qv::MutexLock lock(chat.api_sessions_mutex);
  auto it = chat.api_sessions.find(std::string(thread_key));
  if (it != chat.api_sessions.end()) return it->second;
  std::string chosen = random_hex(16);
  if (chat.store.is_open()) {
    // `chosen` is only a candidate: the id the store answers with replaces it.
    if (auto stored = chat.store.api_session_id(thread_key, chosen))
      chosen = std::move(*stored);
    else
      append_app_log(fmt::format("chat session persistence unavailable: {}", stored.error().message));
  }
  // Cached even when the store failed, so the thread keeps one id for as long as this map lives.
  chat.api_sessions[std::string(thread_key)] = chosen;
  return chosen;
}

Result<std::string> resolve_goal_conversation(const companions::CompanionsStore& store, settings::Shared& shared, std::string_view companion_id,
                                              std::string_view provider) {
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(shared.settings()));
  if (!companion) return std::move(companion).error();
  // Refuses a request made for a provider the companion no longer uses, before any conversation
  // key is built.
  if (companion->provider != provider) return fail("The companion's provider changed. Refresh the chat.");
  return fmt::format("{}{}", companion_id, kConversationSuffix);
}

void emit_chat_history_changed(ipc::EventSink* events, std::string_view thread_key) {
  if (events == nullptr || thread_key.size() < 13 || !thread_key.ends_with(kConversationSuffix)) return;
  events->emit_all("chat-history-changed",
                   OrderedJson{{"companionId", std::string(thread_key.substr(0, thread_key.size() - kConversationSuffix.size()))}});
}

}  // namespace qv::chat
