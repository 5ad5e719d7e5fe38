#include "app/providers/module.h"

#include <memory>

#include "app/extension/modules.h"
#include "app/providers/state.h"

namespace qv::providers {

void install(extension::Modules& m) {
  auto state = std::make_shared<ProvidersState>();
  // Read now, before a turn on an I/O thread first asks for it.
  state->models.with([](const ModelCacheMap&) {});
  m.manage(std::move(state));
}

}  // namespace qv::providers
