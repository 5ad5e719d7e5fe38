#include "app/background/module.h"

#include "app/background/commands.h"
#include "app/background/ports.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/extension/modules.h"

namespace qv::background {

void install(extension::Modules& m) {
  StartQueue& queue = m.require<StartQueue>();
  m.need(queue.ports.hooks);
  m.need(queue.ports.routines);
  m.need(m.require<BackgroundControls>().oversight);
  m.need(m.require<BackgroundRegistries>().check_back_looks);
}

}  // namespace qv::background
