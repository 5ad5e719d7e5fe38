#pragma once
// What the program's areas do for each other when a companion goes: the later steps of its
// deletion, wired here because they reach the chat, queue, usage and task stores.

#include <memory>
#include <vector>

#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/companions/commands.h"
#include "app/providers/usage.h"
#include "app/background/tasks.h"
#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::checkins {
class CheckinsStore;
}
namespace qv::background {
class StartQueue;
}
namespace qv::routines {
class RoutinesStore;
}
namespace qv::settings {
class Shared;
}

namespace qv::program {

// After the companion store's transaction: its channel connections (moved to the primary
// companion, or the first remaining one, and restarted), its background tasks (running ones
// stopped first), its chats (threads, conversations, memory), its queued turns and waiting
// text, its routines, its check-ins and the check-in settings that name it, its usage rows,
// then "chat-queue-changed" with the remaining queue and the goals whose conversation went
// (its open check-backs are cancelled by the scheduled runs' module). Each step keeps its
// failures to itself. Without `channels` the connections stay; `settings` gives the live
// companion settings.
struct RemovalStores {
  std::shared_ptr<background::TasksStore> tasks;
  std::shared_ptr<providers::UsageStore> usage;
  const checkins::CheckinsStore* checkins = nullptr;  // null: the check-ins stay
  background::StartQueue* queue = nullptr;             // null: the task rows go, no run is stopped
  const routines::RoutinesStore* routines = nullptr;   // null: the routines stay
  settings::Shared* shared = nullptr;                  // null: the check-in settings stay
};
std::vector<companions::CompanionsState::DeleteStep> companion_removal_steps(
    std::shared_ptr<chat::Chat> chat, RemovalStores stores, std::shared_ptr<channels::ChannelsState> channels = nullptr,
    std::function<companions::CompanionSettings()> settings = {}, const companions::CompanionsStore* store = nullptr);

// Once the modules are in: the steps above, over the managed usage and check-ins stores and
// the live settings, go ahead of those the modules added to the managed `CompanionsState`
// (the bot browser's, the check-backs'). Fails when the companions or providers module did
// not install.
Result<void> add_companion_removal_steps(ipc::StateRegistry& state, std::shared_ptr<chat::Chat> chat,
                                         std::shared_ptr<background::TasksStore> tasks,
                                         std::shared_ptr<channels::ChannelsState> channels);

}  // namespace qv::program
