#include "app/connector_calls/module.h"

#include "app/connector_calls/web_request.h"
#include "app/extension/modules.h"

namespace qv::connector_calls {

void install(extension::Modules& m) {
  auto& services = m.require<ConnectorCallServices>();
  (void)services;
}

}  // namespace qv::connector_calls
