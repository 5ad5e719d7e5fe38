#include "app/program/checkins_wiring.h"

#include <memory>

#include "app/chat/chat.h"
#include "app/chat/commands.h"
#include "app/checkins/island.h"
#include "app/checkins/reply_ready.h"
#include "app/settings/settings.h"
#include "app/shell/windows.h"

namespace qv::program {

Result<void> manage_checkins(ipc::StateRegistry& state) {
  auto services = std::make_shared<checkins::CheckinServices>();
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

void wire_checkins(ipc::StateRegistry& state) {
  auto* services = state.find<checkins::CheckinServices>();
  auto* shared = state.find<settings::Shared>();
  auto* chat = state.find<chat::Chat>();
  auto* commands = state.find<chat::ChatCommandsState>();
  if (services == nullptr || shared == nullptr || chat == nullptr || commands == nullptr) return;
  commands->reply_ready = [services, shared, chat](std::string_view companion_id, std::string_view thread_key,
                                                   std::string_view fallback, const std::optional<std::string>& reply,
                                                   std::int64_t started_at) {
    checkins::checkin_reply_ready(*services, *shared, *chat, companion_id, thread_key, fallback, reply, started_at);
  };
}

}  // namespace qv::program
