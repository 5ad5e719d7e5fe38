#include "app/channel_runs/background_chats.h"

#include "app/approvals/commands.h"
#include "app/approvals/gate.h"
#include "app/approvals/pending.h"
#include "app/background/registries.h"
#include "app/background/tasks.h"
#include "app/channels/approve.h"
#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/chat/thread_access.h"
#include "app/approvals/turn_notes.h"
#include "app/chat/conversations.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"

namespace qv::channel_runs {

namespace {

constexpr std::string_view kBackgroundRun = "background-";

std::optional<std::pair<std::string, std::string>> channel_chat_of(const background::RunOrigin& origin) {
  if (origin.kind != background::RunOrigin::Kind::channel || origin.place.empty() || !origin.extra) return std::nullopt;
  return std::pair{origin.place, *origin.extra};
}

vault::LiveTask live_task_of(const std::string& task_id, const background::RunOrigin& origin) {
  vault::LiveTask task{task_id, std::nullopt};
  if (auto chat = channel_chat_of(origin)) task.route = vault::ChatRoute{std::move(chat->first), std::move(chat->second)};
  return task;
}

}  // namespace

SignInChatRoutes::SignInChatRoutes(channels::ChannelsState* channels, background::RunOrigins* origins,
                                   background::TasksStore* tasks)
    : channels_(channels), origins_(origins), tasks_(tasks) {}

std::optional<vault::ChatRoute> SignInChatRoutes::running_reply(std::string_view conversation_id) const {
  auto chat = channels::running_channel_reply(channels_->replies, conversation_id, channels_->services.chat);
  if (!chat) return std::nullopt;
  return vault::ChatRoute{std::move(chat->connection_id), std::move(chat->chat_key)};
}

std::optional<vault::LiveTask> SignInChatRoutes::live_task(std::string_view task_id) const {
  auto origin = origins_->find(task_id);
  if (!origin) return std::nullopt;
  return live_task_of(std::string(task_id), *origin);
}

std::vector<vault::LiveTask> SignInChatRoutes::live_tasks() const {
  std::vector<vault::LiveTask> live;
  for (const auto& [task_id, origin] : origins_->entries()) live.push_back(live_task_of(task_id, origin));
  return live;
}

std::optional<std::string> SignInChatRoutes::scheduling_run(std::string_view task_id) const {
  if (tasks_ == nullptr) return std::nullopt;
  auto task = background::load_background_task(*tasks_, task_id);
  return task ? task->ack_run_id : std::nullopt;
}


std::optional<std::pair<std::string, std::string>> background_run_channel_chat(
    const chat::ThreadRecords& runs, const background::RunOrigins& origins, background::TasksStore* tasks,
    std::string_view conversation_id, std::string_view run_id) {
  if (!run_id.empty())
    for (const auto& key : runs.lineage(run_id)) {
      if (!key.starts_with(kBackgroundRun)) continue;
      // The run belongs to this task: its origin decides, whatever the conversation.
      auto origin = origins.find(std::string_view(key).substr(kBackgroundRun.size()));
      return origin ? channel_chat_of(*origin) : std::nullopt;
    }
  if (conversation_id.empty() || tasks == nullptr) return std::nullopt;
  for (const auto& [task_id, origin] : origins.entries()) {
    auto chat = channel_chat_of(origin);
    if (!chat) continue;
    auto task = background::load_background_task(*tasks, task_id);
    if (task && task->conversation_id == conversation_id) return chat;
  }
  return std::nullopt;
}

std::vector<std::string> active_channel_turns(const background::RunOrigins& origins, std::string_view connection_id,
                                              std::string_view chat_key) {
  std::vector<std::string> ids;
  for (const auto& [task_id, origin] : origins.entries())
    if (auto chat = channel_chat_of(origin); chat && chat->first == connection_id && chat->second == chat_key)
      ids.push_back(task_id);
  return ids;
}

void ChatApprovals::start(const extension::StartContext& start) {
  tasks_ = start.state->find<background::TasksStore>();
  notes_ = start.state->find<approvals::TurnApprovalNotes>();
  auto* cards = start.state->find<approvals::ApprovalCards>();
  auto* pending = start.state->find<approvals::Pending>();
  if (cards == nullptr || pending == nullptr || start.events == nullptr) return;
  cards_ = cards;
  pending_ = pending;
  events_ = start.events;
}

bool ChatApprovals::any_pending() { return cards_ != nullptr && !cards_->list().empty(); }

bool ChatApprovals::waiting(std::string_view request_id) {
  if (cards_ == nullptr) return false;
  for (const auto& card : cards_->list())
    if (auto id = card.find("requestId"); id != card.end() && id->is_string() && *id == request_id) return true;
  return false;
}

void ChatApprovals::resolve(std::string request_id, std::string decision, std::optional<std::string> reason) {
  if (pending_ == nullptr) return;
  approvals::resolve_remote_approval(*pending_, *events_, request_id, decision, reason);
}

// The note goes to the thread's active conversation (made when it has none) until the
// returned function removes it.
std::function<void()> ChatApprovals::note(const std::string& thread_key, std::string note) {
  if (notes_ == nullptr) return {};
  auto conversation = chat::ensure_thread_conversation(chat_, thread_key);
  if (!conversation || conversation->empty()) return {};
  notes_->put(*conversation, std::move(note));
  return [notes = notes_, id = std::move(*conversation)] { notes->erase(id); };
}

std::optional<std::pair<std::string, std::string>> ChatApprovals::background_run_chat(std::string_view conversation_id,
                                                                                       std::string_view run_id) {
  return background_run_channel_chat(chat_.threads, registries_.origins, tasks_, conversation_id, run_id);
}

}  // namespace qv::channel_runs
