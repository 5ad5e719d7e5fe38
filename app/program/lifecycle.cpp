#include "app/program/lifecycle.h"

#include "app/program/checkbacks_wiring.h"
#include "app/program/checkins_wiring.h"

#include <string>

#include "app/background/tasks.h"
#include "app/channels/primary.h"
#include "app/chat/background_result.h"
#include "app/chat/conversations.h"
#include "app/chat/message_commands.h"
#include "app/chat/turn_queue.h"
#include "app/checkins/store.h"
#include "app/companions/companions.h"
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
  if (stores.routines != nullptr)
    steps.emplace_back([routine_store = stores.routines](std::string_view id, ipc::EventSink&) {
      cancel_companion_check_backs(*routine_store, id);
    });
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

namespace {

chat::BackgroundResultTask result_task(const background::BackgroundTask& task) {
  return {.id = task.id,
          .title = task.title,
          .companion_id = task.companion_id,
          .parent_key = task.parent_key,
          .conversation_id = task.conversation_id,
          .child_key = task.child_key,
          .ack_run_id = task.ack_run_id,
          .run_started_at = task.started_at};
}

// The provider the windows list the companion's conversations under; "" once it is gone.
std::string companion_provider(ipc::StateRegistry& state, std::string_view companion_id) {
  auto* shared = state.find<settings::Shared>();
  const auto settings = companions::companion_settings(shared ? shared->settings() : settings::load_settings());
  const auto* store = state.find<companions::CompanionsStore>();
  if (store == nullptr) return std::string();
  auto companion = companions::load_companion(*store, companion_id, settings);
  return companion ? companion->provider : std::string();
}

}  // namespace

shell::workers::RecoveryServices program_recovery_services(const AppHandle& app) {
  shell::workers::RecoveryServices services = app.events ? shell::workers::recovery_services(*app.events) : shell::workers::RecoveryServices{};
  auto* chat = app.state ? app.state->find<chat::Chat>() : nullptr;
  const auto* store = app.state ? app.state->find<companions::CompanionsStore>() : nullptr;
  if (chat == nullptr || store == nullptr) return services;
  if (auto raise = task_checkin_raiser(*app.state))
    services.raise_checkin = [raise](const background::BackgroundTask& task) { raise(task, "interrupted"); };
  services.post_note = [chat, store, app](const background::BackgroundTask& task, std::string_view note) {
    chat::deliver_background_result(*store, *chat, result_task(task), "interrupted", note, {});
    if (app.events == nullptr) return;
    chat::emit_conversations_changed(*app.events, task.companion_id, companion_provider(*app.state, task.companion_id));
    app.events->emit_all("chat-history-changed", Json{{"companionId", task.companion_id}});
  };
  return services;
}

}  // namespace qv::program
