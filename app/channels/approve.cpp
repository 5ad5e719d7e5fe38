#include "app/channels/approve.h"

#include <fmt/format.h>

#include <atomic>
#include <map>
#include <mutex>
#include <vector>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/connections.h"
#include "app/channels/dispatcher.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/core/mutex.h"

namespace qv::channels {

namespace {

constexpr std::size_t kMaxKnownChats = 4096;

std::string text_at(const OrderedJson& payload, std::string_view key) {
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

ChannelReplyGuard register_channel_reply(ChannelsState& state, std::string thread_key, ReplyChat chat) {
  ChannelReplyRegistry& r = state.replies;
  const std::uint64_t serial = r.serials.fetch_add(1) + 1;
  {
    qv::MutexLock lock(r.mu);
    // Forgetting a chat only makes its background cards the guest's, never more detailed.
    if (r.guest_chats.size() >= kMaxKnownChats) r.guest_chats.clear();
    r.guest_chats.insert_or_assign(std::pair{chat.connection_id, chat.chat_key}, chat.guest);
    r.by_thread.insert_or_assign(thread_key, ChannelReplyRegistry::Running{chat, serial});
    r.live.insert(serial);
  }
  return ChannelReplyGuard(state, std::move(thread_key), std::move(chat), serial);
}

namespace {

using Running = ChannelReplyRegistry::Running;
// The replies running now, by thread key.
using RunningReplies = std::vector<std::pair<std::string, Running>>;

RunningReplies running_replies(ChannelReplyRegistry& r) {
  RunningReplies replies;
  qv::MutexLock lock(r.mu);
  for (const auto& [key, entry] : r.by_thread) replies.emplace_back(key, entry);
  return replies;
}

// The store is read outside the lock.
std::optional<Running> reply_in_conversation(RunningReplies replies, std::string_view conversation_id,
                                             ChannelChat* chat_port) {
  if (conversation_id.empty() || chat_port == nullptr) return std::nullopt;
  for (auto& [key, running] : replies)
    if (chat_port->active_conversation(key) == conversation_id) return std::move(running);
  return std::nullopt;
}

// The chat, and the serial of the reply that asked (0: a background run's).
std::optional<Running> chat_of_approval(ChannelReplyRegistry& r, const ChannelServices& services,
                                        RunningReplies replies, std::string_view conversation_id,
                                        std::string_view run_id) {
  if (auto running = reply_in_conversation(std::move(replies), conversation_id, services.chat)) return running;
  if (!services.approvals) return std::nullopt;
  auto found = services.approvals->background_run_chat(conversation_id, run_id);
  if (!found || found->first.empty()) return std::nullopt;
  ReplyChat chat{std::move(found->first), std::move(found->second), true};
  qv::MutexLock lock(r.mu);
  if (auto it = r.guest_chats.find(std::pair{chat.connection_id, chat.chat_key}); it != r.guest_chats.end())
    chat.guest = it->second;
  return Running{std::move(chat), 0};
}

}  // namespace

std::optional<ReplyChat> running_channel_reply(ChannelReplyRegistry& r, std::string_view conversation_id,
                                               ChannelChat* chat) {
  auto running = reply_in_conversation(running_replies(r), conversation_id, chat);
  if (!running) return std::nullopt;
  return std::move(running->chat);
}

std::optional<ReplyChat> approval_chat(ChannelReplyRegistry& r, const ChannelServices& services,
                                       std::string_view conversation_id, std::string_view run_id) {
  auto running = chat_of_approval(r, services, running_replies(r), conversation_id, run_id);
  if (!running) return std::nullopt;
  return std::move(running->chat);
}

namespace {

// The card's own lines: what waits, and for the owner what the call would do and where.
std::string approval_card_body(const OrderedJson& payload, bool guest) {
  std::string text = fmt::format("Approval needed: {}", text_at(payload, "display"));
  // A guest sees that something waits, never what the call would send or where.
  if (!guest) {
    // Shown as cut: its own indentation and spacing are part of what it says.
    const std::string detail = cut_chars(text_at(payload, "detail"), kApprovalDetailChars);
    if (!trim(detail).empty()) text += "\n\n" + detail;
    const std::string target = text_at(payload, "target");
    if (!target.empty() && detail.find(target) == std::string::npos) text += fmt::format("\n\nTarget: {}", target);
  }
  return text;
}

Task<void> finish_approval_card(ChannelsState& state, PendingChannelApproval card, std::string said) {
  // channels.db and the Secret Service are read on the blocking pool.
  auto find = [&state, &card] { return find_channel_connection(state, card.connection_id); };
  auto found = co_await run_blocking_on(state.runtime(), std::move(find));
  if (!found || !*found) co_return;
  const ChannelConnection& connection = **found;
  auto sender = state.senders.find(connection.provider);
  if (!sender || !sender->shows_buttons()) co_return;
  auto read_secrets = [&state, &connection] {
    return load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
  };
  ChannelSettings settings = co_await run_blocking_on(state.runtime(), std::move(read_secrets));
  auto closed = co_await sender->close_buttons(std::move(settings), card.chat_key, card.message_id, std::move(said));
  if (!closed)
    append_app_log(fmt::format("{} approval card not updated: {}", channel_provider_label(connection.provider),
                               closed.error().message));
}

// The reply that asked ended: its cards no longer wait for a press, and neither do the
// chat's others whose approval ended without a word (`chat`, when given). A card whose
// approval still waits, background work's, keeps its buttons: "No longer waiting" would be
// untrue there.
void finish_ended_reply_cards(ChannelsState& state, std::uint64_t reply, const ReplyChat* chat = nullptr) {
  if (state.runtime() == nullptr) return;
  std::vector<PendingChannelApproval> cards = state.approval_cards.take_of_reply(reply);
  if (chat != nullptr)
    for (const std::string& id : state.approval_cards.ids_in_chat(chat->connection_id, chat->chat_key)) {
      if (state.services.approvals && state.services.approvals->waiting(id)) continue;
      if (auto card = state.approval_cards.take(id)) cards.push_back(std::move(*card));
    }
  for (auto& card : cards)
    state.runtime()->spawn(finish_approval_card(state, std::move(card), std::string(approval_outcome_text("gone"))),
                           "channel approval card update");
}

}  // namespace

ChannelReplyGuard::~ChannelReplyGuard() {
  if (serial_ == 0 || state_ == nullptr) return;
  ChannelReplyRegistry& r = state_->replies;
  {
    qv::MutexLock lock(r.mu);
    auto it = r.by_thread.find(thread_key_);
    if (it != r.by_thread.end() && it->second.serial == serial_) r.by_thread.erase(it);
    r.live.erase(serial_);
  }
  // A card still waiting has outlived the turn that asked (a stopped turn's gate sends no
  // resolution): a press could reach nothing.
  finish_ended_reply_cards(*state_, serial_, &chat_);
}

std::string approval_card_text(const OrderedJson& payload, bool guest) {
  return approval_card_body(payload, guest) + "\n\nAnswer it in Quonvelli on your computer.";
}

std::vector<companions::MenuButton> approval_card_buttons(std::string_view request_id, bool can_remember) {
  std::vector<companions::MenuButton> row{{"Allow once", fmt::format("ap:{}:allow", request_id)}};
  if (can_remember) row.push_back({"Always allow", fmt::format("ap:{}:always", request_id)});
  row.push_back({"Deny", fmt::format("ap:{}:deny", request_id)});
  row.push_back({"Deny with reason\u2026", fmt::format("ap:{}:why", request_id)});
  return row;
}

std::string_view approval_outcome_text(std::string_view outcome, bool rule_saved, bool ran) {
  if (!ran && (outcome == "allow" || outcome == "always")) return "Quonvelli was paused before this could run. Nothing ran.";
  if (outcome == "allow") return "Allowed once.";
  if (outcome == "always") return rule_saved ? "Always allowed." : "Allowed once; the rule could not be saved.";
  if (outcome == "deny") return "Denied.";
  if (outcome == "expired" || outcome.empty()) return "Expired; nothing ran.";
  if (outcome == "gone") return "No longer waiting: the reply ended.";
  return "Answered in Quonvelli.";
}

Task<void> send_approval_card(ChannelsState& state, ReplyChat chat, OrderedJson payload, std::uint64_t reply) {
  // channels.db and the Secret Service are read on the blocking pool.
  auto find = [&state, &chat] { return find_channel_connection(state, chat.connection_id); };
  auto found = co_await run_blocking_on(state.runtime(), std::move(find));
  if (!found || !*found || !(*found)->enabled) co_return;
  const ChannelConnection connection = **found;
  const std::string& provider = connection.provider;
  auto sender = state.senders.find(provider);
  if (sender && sender->shows_buttons()) {
    const std::string request_id = text_at(payload, "requestId");
    auto remember = payload.find("canRemember");
    const bool can_remember = remember != payload.end() && remember->is_boolean() && remember->get<bool>();
    auto read_secrets = [&state, &connection] {
      return load_channel_secrets(state.credentials(), connection.id, connection.provider, connection.config);
    };
    ChannelSettings settings = co_await run_blocking_on(state.runtime(), std::move(read_secrets));
    std::vector<std::vector<companions::MenuButton>> rows{approval_card_buttons(request_id, can_remember)};
    auto posted = co_await sender->post_buttons(std::move(settings), chat.chat_key,
                                                approval_card_body(payload, chat.guest), std::move(rows));
    if (!posted) {
      append_app_log(
          fmt::format("{} approval card not sent: {}", channel_provider_label(provider), posted.error().message));
      co_return;
    }
    state.approval_cards.put(request_id, PendingChannelApproval{connection.id, chat.chat_key, *posted, reply});
    bool ended = false;
    if (reply != 0) {
      qv::MutexLock lock(state.replies.mu);
      ended = !state.replies.live.contains(reply);
    }
    // The reply ended while the card was being posted: its guard found no card to finish.
    if (ended) finish_ended_reply_cards(state, reply);
    co_return;
  }
  auto sent = co_await send_channel_message(state, chat.connection_id, chat.chat_key,
                                            approval_card_text(payload, chat.guest));
  if (!sent)
    append_app_log(fmt::format("{} approval card not sent: {}", channel_provider_label(provider), sent.error().message));
}

namespace {

// The chat store (the threads' conversations, a background run's task) is read on the
// blocking pool.
Task<void> post_approval_card(ChannelsState& state, RunningReplies replies, OrderedJson payload) {
  auto find = [&state, &replies, &payload] {
    return chat_of_approval(state.replies, state.services, std::move(replies), text_at(payload, "conversationId"),
                            text_at(payload, "runId"));
  };
  auto running = co_await run_blocking_on(state.runtime(), std::move(find));
  if (!running) co_return;
  co_await send_approval_card(state, std::move(running->chat), std::move(payload), running->serial);
}

}  // namespace

void observe_approval_event(ChannelsState& state, std::string_view event, const OrderedJson& payload) {
  if (!payload.is_object() || state.runtime() == nullptr) return;
  if (event == "approval-card-resolved") {
    // Taken once: a card whose approval ended is never touched again.
    auto card = state.approval_cards.take(text_at(payload, "id"));
    if (!card) return;
    // The gate says whether an "always" kept its rule (without a word of it, it did), and
    // whether an answer to go found everything paused and so ran nothing.
    auto saved = payload.find("ruleSaved");
    const bool rule_saved = saved == payload.end() || !saved->is_boolean() || saved->get<bool>();
    auto paused = payload.find("paused");
    const bool ran = paused == payload.end() || !paused->is_boolean() || !paused->get<bool>();
    std::string said(approval_outcome_text(text_at(payload, "decision"), rule_saved, ran));
    state.runtime()->spawn(finish_approval_card(state, std::move(*card), std::move(said)),
                           "channel approval card update");
    return;
  }
  if (event != "approval-card") return;
  // The replies running when the card came up; their conversations are read later, off the
  // thread that emitted the card.
  RunningReplies replies = running_replies(state.replies);
  if (replies.empty() && !state.services.approvals) return;
  state.runtime()->spawn(post_approval_card(state, std::move(replies), payload), "channel approval card");
}

}  // namespace qv::channels
