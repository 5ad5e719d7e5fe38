#pragma once
// The background work of channel chats as the channel core sees it: the chat of a
// background run's approval (the run's own background task, else a running task of the
// conversation, and the channel chat that handed that task over), and the tasks a chat
// handed over that still run.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/vault/ports.h"

namespace qv::background {
class RunOrigins;
class TasksStore;
}  // namespace qv::background
namespace qv::channels {
class ChannelsState;
}
namespace qv::chat {
class ThreadRecords;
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

// Fills the channel services' `background_run_chat` and the look-up and answer of a waiting
// approval that a chat's buttons use; needs the channel, chat, background and approval state
// in the registry.
void wire_background_chats(const extension::StartContext& start);

}  // namespace qv::channel_runs
