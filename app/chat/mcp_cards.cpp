#include "app/chat/mcp_cards.h"

#include <mutex>
#include <string>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/core/mutex.h"

namespace qv::chat {

Result<void> attach_mcp_app_card(Chat& chat, std::string_view thread_key, std::string_view run_id,
                                 const OrderedJson& card) {
  // The conversation the running turn writes into: when the person has switched since, the
  // store refuses the update instead of touching the conversation now on screen.
  if (!chat.store.is_open()) return fail(std::string(kChatStorageUnavailable));
  auto conversation = cached_active_session(chat, thread_key);
  if (!conversation) return std::move(conversation).error();
  if (conversation->empty()) return fail(std::string(kChatStorageUnavailable));

  // Held across the store's update, so a concurrent append waits until the card is in both.
  qv::MutexLock lock(chat.histories_mutex);
  auto it = chat.histories.find(std::string(thread_key));
  if (it == chat.histories.end()) return fail("This conversation is no longer available.");
  auto& history = it->second;
  for (std::size_t i = history.size(); i-- > 0;) {
    const auto& m = history[i];
    if (!m.is_object()) continue;
    auto role = m.find("role");
    auto run = m.find("quonvelli_run_id");
    if (role == m.end() || *role != "assistant" || run == m.end() || !run->is_string() || *run != run_id) continue;
    StoredMessage changed = m;
    OrderedJson cards = OrderedJson::array();
    if (auto stored = changed.find("quonvelli_mcp_apps"); stored != changed.end() && stored->is_array()) cards = *stored;
    if (cards.size() >= kMaxMcpAppCards) cards.erase(cards.begin());
    cards.push_back(card);
    changed["quonvelli_mcp_apps"] = std::move(cards);
    if (!chat.store.is_open()) return fail(std::string(kChatStorageUnavailable));
    if (auto r = chat.store.update_message_at(thread_key, *conversation, i, changed); !r) return r;
    history.edit()[i] = std::move(changed);
    return ok();
  }
  return fail("The conversation changed before the interface could be shown.");
}

}  // namespace qv::chat
