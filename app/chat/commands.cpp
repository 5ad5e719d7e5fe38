#include "app/chat/commands.h"

#include "app/chat/run_guard.h"
#include "app/chat/turn_queue.h"
#include "app/shell/commands.h"

namespace qv::chat {

Task<Result<Json>> chat_send_from(std::string_view window, ChatApp& app, ChatMessage message) {
  if (window != "island" && window != "workspace") co_return fail(std::string(kOnlyIslandAndWorkspace));
  if (any_turn_running(*app.abort)) co_return fail(std::string(kCompanionBusy));
  // The autonomy budget belongs to the background area, which is not built yet; there is
  // nothing to reset.
  message.conversation_id.reset();
  message.goal_internal = false;
  auto reply = co_await answer_chat_message(app, std::move(message), *app.abort);
  start_turn_queue_worker_once(app);
  if (!reply) co_return std::move(reply).error();
  co_return chat_reply_json(*reply);
}

namespace {

Task<Result<Json>> chat_send(const shell::Caller& caller, ChatApp& app, std::string query, std::optional<Json> context,
                             std::string companion_id, std::optional<std::string> vault_grant,
                             std::optional<std::string> reply_to, std::optional<std::string> voice_language) {
  ChatMessage message;
  if (context && !context->is_null()) message.context = std::move(context);
  message.companion_id = std::move(companion_id);
  message.text = std::move(query);
  message.vault_grant = std::move(vault_grant);
  message.reply_to = std::move(reply_to);
  message.voice_language = std::move(voice_language);
  co_return co_await chat_send_from(caller.label(), app, std::move(message));
}

Result<void> chat_queue_cancel(ChatApp& app, std::string id) {
  auto entries = turn_queue_entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].id != id) continue;
    auto removed = remove_queued_turn(i);
    if (!removed) return std::move(removed).error();
    emit_chat_queue_changed(*app.events);
    return {};
  }
  return fail("That queued message is no longer in the queue.");
}

Result<void> chat_queue_retry(ChatApp& app, std::string id) {
  if (!requeue_queued_turn(id)) return fail("That queued message is no longer in the queue.");
  emit_chat_queue_changed(*app.events);
  start_turn_queue_worker_once(app);
  return {};
}

}  // namespace

void register_commands(shell::CommandRegistry& registry) {
  registry.async<&chat_send>("chat_send",
                             {"query", "context", "companionId", "vaultGrant", "replyTo", "voiceLanguage"});
  registry.sync<&chat_queue_cancel>("chat_queue_cancel", {"entryId"});
  registry.sync<&chat_queue_retry>("chat_queue_retry", {"entryId"});
}

}  // namespace qv::chat
