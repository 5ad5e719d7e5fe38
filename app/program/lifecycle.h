#pragma once
// What the program's areas do for each other when a companion goes and when the last exit
// cut background tasks off: the later steps of a companion's deletion and the notes of
// recovered tasks, wired here because they reach the chat, queue, usage and task stores.

#include <memory>
#include <vector>

#include "app/channels/registries.h"
#include "app/chat/chat.h"
#include "app/companions/commands.h"
#include "app/program/app_handle.h"
#include "app/providers/usage.h"
#include "app/background/tasks.h"
#include "app/providers/usage.h"
#include "app/background/tasks.h"
#include "app/shell/workers/task_recovery.h"

namespace qv::checkins {
class CheckinsStore;
}
namespace qv::routines {
class RoutinesStore;
}

namespace qv::program {

// After the companion store's transaction: its channel connections (moved to the primary
// companion, or the first remaining one, and restarted), its open check-backs, its chats
// (threads, conversations, memory), its queued turns and waiting text, its background tasks,
// its usage rows, its check-ins, then "chat-queue-changed" with the remaining queue. Each
// step keeps its failures to itself. Without `channels` the connections stay; `settings`
// gives the live companion settings.
struct RemovalStores {
  std::shared_ptr<background::TasksStore> tasks;
  std::shared_ptr<providers::UsageStore> usage;
  const checkins::CheckinsStore* checkins = nullptr;  // null: the check-ins stay
  const routines::RoutinesStore* routines = nullptr;  // null: the check-backs stay open
};
std::vector<companions::CompanionsState::DeleteStep> companion_removal_steps(
    std::shared_ptr<chat::Chat> chat, RemovalStores stores, std::shared_ptr<channels::ChannelsState> channels = nullptr,
    std::function<companions::CompanionSettings()> settings = {}, const companions::CompanionsStore* store = nullptr);

// The recovery's services for the running program: the change event to every window (with
// an event sink) and, with the `Chat` state, each note posted into its task's conversation
// followed by "chat-conversations-changed" and "chat-history-changed".
shell::workers::RecoveryServices program_recovery_services(const AppHandle& app);

}  // namespace qv::program
