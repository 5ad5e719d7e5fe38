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
  auto& browsers = m.manage(std::make_shared<BrowserBots>(std::move(config)));
  // Which companions' devices the running turns use, for the turns and the idle checks.
  auto& uses = m.manage(std::make_shared<DeviceUses>());
  uses.browsers().set_given_back(&m.manage(std::make_shared<BrowserUseEnds>(m.runtime(), browsers)));
  register_commands(m.commands());
}

}  // namespace qv::bots
