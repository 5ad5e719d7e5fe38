#pragma once
// The background work of channel chats as the channel core sees it: the chat of a
// background run's approval (the run's own background task, else a running task of the
// conversation, and the channel chat that handed that task over), and the tasks a chat
// handed over that still run.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/ports.h"
#include "app/vault/ports.h"

namespace qv::approvals {
class ApprovalCards;
class Pending;
class TurnApprovalNotes;
}  // namespace qv::approvals
namespace qv::background {
struct BackgroundRegistries;
class RunOrigins;
class TasksStore;
}  // namespace qv::background
namespace qv::channels {
class ChannelsState;
}
namespace qv::chat {
struct Chat;
class ThreadRecords;
}  // namespace qv::chat
namespace qv::ipc {
class EventSink;
}
namespace qv::extension {
struct StartContext;
}

namespace qv::channel_runs {

// The channel chat (connection id, chat key) whose handed-over work `run_id` does: the run's
// lineage names its task ("background-{task id}"); else a running task of the conversation.
// `tasks` may be null (the conversation is then not searched).
std::optional<std::pair<std::string, std::string>> background_run_channel_chat(
    const chat::ThreadRecords& runs, const background::RunOrigins& origins, background::TasksStore* tasks,
    std::string_view conversation_id, std::string_view run_id);

// The ids of the background tasks the chat (connection id, chat key) handed over whose run
// has not ended; in no promised order.
std::vector<std::string> active_channel_turns(const background::RunOrigins& origins, std::string_view connection_id,
                                              std::string_view chat_key);

// What a sign-in reads to know whether it was asked from a chat: the channel replies running
// now, the live background tasks' origins and the stored tasks (`tasks` may be null: no
// task names the run that scheduled it).
class SignInChatRoutes final : public vault::ChatRoutes {
 public:
  SignInChatRoutes(channels::ChannelsState* channels, background::RunOrigins* origins, background::TasksStore* tasks);
  std::optional<vault::ChatRoute> running_reply(std::string_view conversation_id) const override;
  std::optional<vault::LiveTask> live_task(std::string_view task_id) const override;
  std::vector<vault::LiveTask> live_tasks() const override;
  std::optional<std::string> scheduling_run(std::string_view task_id) const override;

 private:
  channels::ChannelsState* channels_;
  background::RunOrigins* origins_;
  background::TasksStore* tasks_;
};

// The approvals of channel chats: the cards waiting, the answer a chat's buttons give, the
// note on the cards of a chat's turn and the chat of a background run's approval. The start
// step binds it before the first runner starts; until then none waits and nothing is noted.
class ChatApprovals final : public channels::ChannelApprovals {
 public:
  ChatApprovals(chat::Chat& chat, background::BackgroundRegistries& registries)
      : chat_(chat), registries_(registries) {}
  void start(const extension::StartContext& start);

  bool any_pending() override;
  bool waiting(std::string_view request_id) override;
  void resolve(std::string request_id, std::string decision, std::optional<std::string> reason) override;
  std::function<void()> note(const std::string& thread_key, std::string note) override;
  std::optional<std::pair<std::string, std::string>> background_run_chat(std::string_view conversation_id,
                                                                          std::string_view run_id) override;

 private:
  chat::Chat& chat_;
  background::BackgroundRegistries& registries_;
  background::TasksStore* tasks_ = nullptr;
  approvals::ApprovalCards* cards_ = nullptr;  // both null: no approval waits for a chat's answer
  approvals::Pending* pending_ = nullptr;
  ipc::EventSink* events_ = nullptr;
  approvals::TurnApprovalNotes* notes_ = nullptr;  // null: no turn's cards are noted
};


}  // namespace qv::channel_runs
