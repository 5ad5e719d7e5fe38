#include "app/background_runs/recovery.h"

#include <string>

#include "app/background/tasks.h"
#include "app/chat/background_result.h"
#include "app/chat/chat.h"
#include "app/chat/message_commands.h"
#include "app/checkins/island.h"
#include "app/checkins/task_checkins.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"
#include "app/ipc/state.h"
#include "app/settings/settings.h"

namespace qv::background_runs {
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

std::function<void(const background::BackgroundTask&, std::string_view status)> task_checkin_raiser(
    ipc::StateRegistry& state) {
  auto* services = state.find<checkins::CheckinServices>();
  auto* shared = state.find<settings::Shared>();
  auto* chat = state.find<chat::Chat>();
  if (services == nullptr || shared == nullptr || chat == nullptr) return {};
  return [services, shared, chat](const background::BackgroundTask& task, std::string_view status) {
    checkins::raise_checkin_event(*services, *shared, *chat, task, status);
  };
}

shell::workers::RecoveryServices recovery_services(const extension::StartContext& program) {
  shell::workers::RecoveryServices services =
      program.events ? shell::workers::recovery_services(*program.events) : shell::workers::RecoveryServices{};
  auto* chat = program.state ? program.state->find<chat::Chat>() : nullptr;
  const auto* store = program.state ? program.state->find<companions::CompanionsStore>() : nullptr;
  if (chat == nullptr || store == nullptr) return services;
  if (auto raise = task_checkin_raiser(*program.state))
    services.raise_checkin = [raise](const background::BackgroundTask& task) { raise(task, "interrupted"); };
  services.post_note = [chat, store, program](const background::BackgroundTask& task, std::string_view note) {
    chat::deliver_background_result(*store, *chat, result_task(task), "interrupted", note, {});
    if (program.events == nullptr) return;
    chat::emit_conversations_changed(*program.events, task.companion_id,
                                     companion_provider(*program.state, task.companion_id));
    program.events->emit_all("chat-history-changed", Json{{"companionId", task.companion_id}});
  };
  return services;
}

}  // namespace qv::background_runs
