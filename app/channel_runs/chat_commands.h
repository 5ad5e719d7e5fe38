#pragma once
// The chat commands of channel chats, answered by the gate with the program's services:
// the chat store for /new, the pause of everything, the companion store and the engine
// /status shows; and what the reply turn and the buttons of /model reach besides: the
// background tasks of a chat and the model menus.
//
// Each port is bound by the start step, before the first runner starts; until then a chat
// has no tasks, no text is a command and no menu is offered.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/chat_commands.h"
#include "app/channels/ports.h"

namespace qv::approvals {
struct PauseSwitch;
}
namespace qv::background {
struct BackgroundControls;
struct BackgroundRegistries;
class TasksStore;
}  // namespace qv::background
namespace qv::chat {
struct Chat;
}
namespace qv::companions {
class CompanionsStore;
}
namespace qv::extension {
struct StartContext;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::routines {
class LiveRuns;
class RoutinesStore;
}  // namespace qv::routines
namespace qv::settings {
class Shared;
}

namespace qv::channel_runs {

class ChannelTasks final : public channels::ChatTasks {
 public:
  void start(const extension::StartContext& start);
  std::vector<channels::ChatTask> live(std::string_view connection_id, std::string_view chat_key) override;
  std::vector<std::string> live_ids(std::string_view connection_id, std::string_view chat_key) override;
  Result<void> redirect(std::string_view task_id, std::string update) override;
  Result<void> cancel(std::string_view task_id) override;

 private:
  background::BackgroundRegistries* registries_ = nullptr;  // null with `tasks_`: no task is listed
  background::TasksStore* tasks_ = nullptr;
  background::BackgroundControls* controls_ = nullptr;  // null: no task is cancelled or redirected
  ipc::EventSink* events_ = nullptr;
};

// The companion, its chat and the pause, as the commands change them.
class ChannelCommandActions final : public channels::ChatCommandActions {
 public:
  void start(const extension::StartContext& start);
  std::string model_text(const companions::Companion& companion) override;
  Result<void> new_conversation(std::string thread_key) override;
  Result<bool> set_paused(bool paused) override;
  Result<void> save_companion(const companions::Companion& companion) override;

 private:
  settings::Shared* shared_ = nullptr;  // null until the start: nothing is available
  chat::Chat* chat_ = nullptr;
  const companions::CompanionsStore* store_ = nullptr;
  approvals::PauseSwitch* pause_ = nullptr;  // null: the pause is not available
  ipc::EventSink* events_ = nullptr;
};

class ChannelRoutines final : public channels::ChatRoutines {
 public:
  void start(const extension::StartContext& start);
  Result<std::vector<channels::ChatRoutine>> list(std::string_view companion_id) override;
  Result<channels::ChatRoutine> run(std::string_view routine_id) override;
  Result<channels::ChatRoutine> set_enabled(std::string_view routine_id, bool enabled) override;

 private:
  settings::Shared* shared_ = nullptr;  // null until the start: the routines are not available
  const companions::CompanionsStore* store_ = nullptr;
  const routines::LiveRuns* live_runs_ = nullptr;
  std::shared_ptr<const routines::RoutinesStore> routines_;
};

// /model; bound with the chat commands.
class ChannelModelMenus final : public channels::ModelMenus {
 public:
  struct Bound;  // the providers, the stores and the switch the menus reach
  void bind(std::shared_ptr<const Bound> bound) { bound_ = std::move(bound); }
  Task<std::string> command(companions::Companion companion, std::string argument) override;
  Task<channels::ButtonMenu> menu(std::string companion_id) override;
  Task<channels::ButtonMenu> press(std::string companion_id, std::string data) override;
  Task<std::optional<channels::ButtonMenu>> matches(std::string companion_id, std::string argument) override;

 private:
  std::shared_ptr<const Bound> bound_;
};

class ChannelCommands final : public channels::CommandAnswers {
 public:
  void bind(channels::ChannelsState& channels, channels::ChatCommandServices services) {
    channels_ = &channels;
    services_ = services;
  }
  std::optional<Task<std::string>> answer(const channels::ChannelConnection& connection,
                                          const channels::InboundMessage& message, bool owner,
                                          const channels::Abilities& abilities) override;

 private:
  channels::ChannelsState* channels_ = nullptr;  // null until the start: no text is a command
  channels::ChatCommandServices services_;
};

// The ports of the chat commands, which this module serves.
struct CommandPorts {
  std::shared_ptr<ChannelTasks> tasks = std::make_shared<ChannelTasks>();
  std::shared_ptr<ChannelCommandActions> actions = std::make_shared<ChannelCommandActions>();
  std::shared_ptr<ChannelRoutines> routines = std::make_shared<ChannelRoutines>();
  std::shared_ptr<ChannelModelMenus> menus = std::make_shared<ChannelModelMenus>();
  std::shared_ptr<ChannelCommands> commands = std::make_shared<ChannelCommands>();
  channels::SkillsCommand* skills = nullptr;
};

// Binds them; needs the channel, settings and chat state in the registry.
void wire_chat_commands(const extension::StartContext& start, const CommandPorts& ports);

}  // namespace qv::channel_runs
