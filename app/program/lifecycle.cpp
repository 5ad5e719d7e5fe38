#include "app/program/lifecycle.h"

#include <iterator>
#include <string>

#include "app/background/tasks.h"
#include "app/channels/primary.h"
#include "app/chat/conversations.h"
#include "app/chat/message_commands.h"
#include "app/chat/turn_queue.h"
#include "app/checkins/store.h"
#include "app/companions/companions.h"
#include "app/providers/state.h"
#include "app/providers/usage.h"
#include "app/settings/settings.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"

namespace qv::program {

std::vector<companions::CompanionsState::DeleteStep> companion_removal_steps(
    std::shared_ptr<chat::Chat> chat, RemovalStores stores, std::shared_ptr<channels::ChannelsState> channels,
    std::function<companions::CompanionSettings()> settings, const companions::CompanionsStore* store) {
  std::vector<companions::CompanionsState::DeleteStep> steps;
  if (channels && store) {
    steps.emplace_back([channels, settings, store](std::string_view id, ipc::EventSink&) {
      auto remaining = companions::list_companions(*store, settings ? settings() : companions::CompanionSettings{});
      if (!remaining) return;
      std::vector<std::string> ids;
      for (const auto& c : *remaining) ids.push_back(c.id);
      (void)channels::move_connections_of_deleted_companion(*channels, id, ids);
    });
  }
  steps.emplace_back([chat](std::string_view id, ipc::EventSink&) { chat::purge_companion_chats(*chat, id); });
  steps.emplace_back([chat](std::string_view id, ipc::EventSink&) {
    (void)chat::drop_companion_turns(chat->queue, chat->threads, id);
  });
  steps.emplace_back([tasks = stores.tasks](std::string_view id, ipc::EventSink&) {
    background::delete_companion_tasks(*tasks, id);
  });
  steps.emplace_back([usage = stores.usage](std::string_view id, ipc::EventSink&) { usage->delete_companion_usage(id); });
  if (stores.checkins != nullptr)
    steps.emplace_back([checkin_store = stores.checkins](std::string_view id, ipc::EventSink&) {
      checkins::forget_companion_checkins(*checkin_store, id);
    });
  steps.emplace_back([chat](std::string_view, ipc::EventSink& events) { chat::emit_chat_queue_changed(chat->queue, events); });
  return steps;
}

Result<void> add_companion_removal_steps(ipc::StateRegistry& state, std::shared_ptr<chat::Chat> chat,
                                         std::shared_ptr<background::TasksStore> tasks,
                                         std::shared_ptr<channels::ChannelsState> channels) {
  auto* companion_state = state.find<companions::CompanionsState>();
  auto* providers_state = state.find<providers::ProvidersState>();
  const auto* shared = state.find<settings::Shared>();
  if (companion_state == nullptr || providers_state == nullptr || shared == nullptr)
    return fail("the start found no companions, providers or settings for a companion's removal");
  // The managed state lives until exit: the steps only borrow the usage store.
  std::shared_ptr<providers::UsageStore> usage(std::shared_ptr<void>(), &providers_state->usage);
  const RemovalStores stores{std::move(tasks), std::move(usage), state.find<checkins::CheckinsStore>()};
  auto settings = [shared] { return companions::companion_settings(shared->settings()); };
  auto steps = companion_removal_steps(std::move(chat), stores, std::move(channels), settings, &companion_state->store);
  auto& after_delete = companion_state->after_delete;
  after_delete.insert(after_delete.begin(), std::make_move_iterator(steps.begin()), std::make_move_iterator(steps.end()));
  return ok();
}

}  // namespace qv::program
