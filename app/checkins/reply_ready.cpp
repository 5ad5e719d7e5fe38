/*
 * Raises a check-in when a slow reply ends while its conversation is out of sight. The observer
 * lets through the person's own turns, `checkin_reply_ready` tests companion, duration and
 * visibility and builds the request, and `raise_checkin` applies the remaining rules and writes
 * the row. The observer holds references only and keeps no state between turns.
 */
#include "app/checkins/reply_ready.h"

#include <fmt/format.h>

#include "app/chat/chat.h"
#include "app/chat/messages.h"
#include "app/chat/thread_store.h"
#include "app/checkins/store.h"
#include "app/core/log.h"
#include "app/settings/settings.h"

namespace qv::checkins {

// Leans towards private: a conversation without messages answers true just like one that cannot be
// read, and `insert_checkin` refuses a private request.
bool conversation_has_private_messages(chat::Chat& chat, std::string_view thread_key,
                                       std::string_view conversation_id) {
  if (!chat.store.is_open()) return true;
  auto messages = chat.store.read_thread_messages(thread_key, conversation_id);
  if (!messages || messages->empty()) return true;
  return chat::has_private_message(*messages);
}

void checkin_reply_ready(CheckinServices& services, settings::Shared& shared, chat::Chat& chat,
                         std::string_view companion_id, std::string_view thread_key, std::string_view fallback,
                         const std::optional<std::string>& reply, std::int64_t started_at) {
  // A copy, so one state of the settings holds for the whole call even when the person changes
  // them meanwhile.
  const settings::Policy policy = shared.settings().checkins;
  const auto now = static_cast<std::int64_t>(services.clock.now_ms());
  if (!policy.enabled || policy.companion_id != companion_id) return;
  const std::int64_t elapsed = now - started_at;
  // 19,999 ms is refused and logged as 19s; 20,000 ms passes.
  if (elapsed < kReplyReadyMinMs) {
    log_line("check-in: reply took {}s, too short to raise", elapsed / 1000);
    return;
  }
  auto conversation = chat::cached_active_session(chat, thread_key);
  if (!conversation) return;
  if (conversation_visible(services, chat, thread_key, *conversation)) {
    append_app_log("check-in: reply finished with its conversation on screen");
    return;
  }
  CheckinRequest request;
  request.companion_id = std::string(companion_id);
  request.source = std::string(kReplyReady);
  // Conversation and turn start together name this reply. The store's UNIQUE(source, source_id)
  // drops a second report of the same turn, while the next turn in the conversation gets a note of
  // its own.
  request.source_id = fmt::format("{}:{}", *conversation, started_at);
  request.title = checkin_text_from_reply(reply, fallback);
  request.conversation_id = *conversation;
  request.due_at = now;
  // Reads the conversation's messages, so it comes after the cheaper refusals.
  request.is_private = conversation_has_private_messages(chat, thread_key, *conversation);
  raise_checkin(services.store, policy, request, now, kReplyReady);
}

namespace {

class ReplyReady final : public extension::TurnObserver {
 public:
  ReplyReady(CheckinServices& services, settings::Shared& shared, chat::Chat& chat)
      : services_(services), shared_(shared), chat_(chat) {}

  std::string_view name() const override { return "reply-ready check-in"; }

  // Only a reply to the person's own message, and one that may be raised outside the
  // conversation: a goal's turn, a private turn or a meetings request raises none.
  Task<void> on_reply(const extension::ReplyEnd& reply) const override {
    // The surfaces form an allow-list: a new `TurnSurface` value raises nothing until it is added
    // here.
    if (reply.stopped || reply.private_turn || reply.goal_internal || (reply.surface != extension::TurnSurface::desktop_chat &&
                          reply.surface != extension::TurnSurface::voice_call))
      co_return;
    // The person's own text serves as the fallback title when the reply yields no usable sentence.
    checkin_reply_ready(services_, shared_, chat_, reply.companion_id, reply.thread_key, reply.user_text,
                        std::string(reply.reply_text), reply.turn_start_ms);
  }

 private:
  CheckinServices& services_;
  settings::Shared& shared_;
  chat::Chat& chat_;
};

}  // namespace

std::unique_ptr<extension::TurnObserver> reply_ready_observer(CheckinServices& services, settings::Shared& shared,
                                                              chat::Chat& chat) {
  return std::make_unique<ReplyReady>(services, shared, chat);
}

}  // namespace qv::checkins
