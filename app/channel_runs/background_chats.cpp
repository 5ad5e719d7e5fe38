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
#include "app/control/notes.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/vault/sign_in.h"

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

// What a sign-in reads to find the chat its turn answers: the channel replies running now,
// the live background tasks' origins and the stored tasks.
vault::ChatRouteSources sign_in_chat_routes(channels::ChannelsState* channels, background::RunOrigins* origins,
                                            background::TasksStore* tasks) {
  vault::ChatRouteSources s;
  s.running_reply = [channels](std::string_view conversation_id) -> std::optional<vault::ChatRoute> {
    auto chat = channels::running_channel_reply(channels->replies, conversation_id, channels->services.chat);
    if (!chat) return std::nullopt;
    return vault::ChatRoute{std::move(chat->connection_id), std::move(chat->chat_key)};
  };
  s.live_task = [origins](std::string_view task_id) -> std::optional<vault::LiveTask> {
    auto origin = origins->find(task_id);
    if (!origin) return std::nullopt;
    return live_task_of(std::string(task_id), *origin);
  };
  s.live_tasks = [origins] {
    std::vector<vault::LiveTask> live;
    for (const auto& [task_id, origin] : origins->entries()) live.push_back(live_task_of(task_id, origin));
    return live;
  };
  if (tasks != nullptr)
    s.scheduling_run = [tasks](std::string_view task_id) -> std::optional<std::string> {
      auto task = background::load_background_task(*tasks, task_id);
      return task ? task->ack_run_id : std::nullopt;
    };
  return s;
}

}  // namespace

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
  notes_ = control::channel_approval_notes(*start.state, chat_);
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

std::function<void()> ChatApprovals::note(const std::string& thread_key, std::string note) {
  if (!notes_) return {};
  return notes_(thread_key, std::move(note));
}

std::optional<std::pair<std::string, std::string>> ChatApprovals::background_run_chat(std::string_view conversation_id,
                                                                                       std::string_view run_id) {
  return background_run_channel_chat(chat_.threads, registries_.origins, tasks_, conversation_id, run_id);
}

void wire_background_chats(const extension::StartContext& start, ChatApprovals& approvals) {
  approvals.start(start);
  auto* channels = start.state->find<channels::ChannelsState>();
  auto* registries = start.state->find<background::BackgroundRegistries>();
  if (channels == nullptr || registries == nullptr) return;
  if (auto* sign_in = start.state->find<vault::SecureSignIn>())
    sign_in->set_chat_routes(sign_in_chat_routes(channels, &registries->origins, start.state->find<background::TasksStore>()));
}

}  // namespace qv::channel_runs
