#include "app/bots/module.h"

#include <memory>

#include "app/bots/browser_bots.h"
#include "app/bots/browser_commands.h"
#include "app/bots/device_uses.h"
#include "app/extension/modules.h"
#include "app/settings/credentials.h"

namespace qv::bots {

void install(extension::Modules& m) {
  BrowserConfig config = default_browser_config(m.require<settings::Credentials>());
  config.runtime = m.runtime();
  m.manage(std::make_shared<BrowserBots>(std::move(config)));
  // Which companions' devices the running turns use, for the turns and the idle checks.
  m.manage(std::make_shared<DeviceUses>());
  register_commands(m.commands());
}

}  // namespace qv::bots
