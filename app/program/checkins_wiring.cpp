#include "app/program/checkins_wiring.h"

#include <memory>

#include "app/background/tasks.h"
#include "app/chat/chat.h"
#include "app/checkins/island.h"
#include "app/checkins/task_checkins.h"
#include "app/settings/settings.h"
#include "app/shell/windows.h"

namespace qv::program {

Result<void> manage_checkins(ipc::StateRegistry& state) {
  auto services = std::make_shared<checkins::CheckinServices>();
  if (auto r = state.manage(std::shared_ptr<checkins::CheckinsStore>(services, &services->store)); !r) return r;
  services->notifications = platform::x11_notification_state();
  services->idle = platform::x11_idle_time();
  // The windows are managed after the start state; looked up when asked.
  services->workspace_in_front = [registry = &state] {
    auto* windows = registry->find<shell::Windows>();
    if (windows == nullptr) return false;
    auto workspace = windows->get("workspace");
    return workspace && workspace->visible && workspace->focused;
  };
  return state.manage(std::move(services));
}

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

}  // namespace qv::program
