#include "app/companions/module.h"

#include <memory>

#include "app/bots/browser_bots.h"
#include "app/bots/browser_commands.h"
#include "app/companions/commands.h"
#include "app/companions/repairs.h"
#include "app/companions/settings_view.h"
#include "app/extension/modules.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"

namespace qv::companions {

void install(extension::Modules& m) {
  const auto* shared = &m.require<settings::Shared>();
  const settings::Credentials credentials = m.require<settings::Credentials>();
  auto* browsers = &m.require<bots::BrowserBots>();
  auto state = std::make_shared<CompanionsState>([shared] { return companion_settings(shared->settings()); });
  m.manage(std::shared_ptr<CompanionsStore>(state, &state->store));
  // On the connection the run keeps: a repairs' connection of its own would be the file's
  // last at its close, and checkpoint and delete the write-ahead log the run opens again.
  interrupt_cut_off_exchanges(state->store);
  interrupt_cut_off_group_runs(state->store);
  // The companion's bot browser goes with it: its profile, its connection and its proxy password.
  state->after_delete.emplace_back([credentials, browsers](std::string_view id, ipc::EventSink&) {
    bots::remove_companion_browser(*browsers, id);
    (void)bots::delete_browser_proxy_password(credentials, id);
  });
  m.need(state->turns);
  // Every area's removal step is in place by the start; a removal the last exit cut off is
  // finished before the tasks of the companion could be picked back up.
  m.at_start([state = state.get()](const extension::StartContext& start) -> Result<std::shared_ptr<void>> {
    if (start.events != nullptr) finish_cut_off_removals(*state, *start.events);
    return std::shared_ptr<void>();
  }, extension::StartPhase::before_recovery);
  m.manage(std::move(state));
  register_commands(m.commands());
}

}  // namespace qv::companions
