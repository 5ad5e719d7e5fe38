#pragma once
// Connector calls in the running program: the services they run with (the companions store,
// the live settings, the credential store, the runtime and the approval gate), a companion
// turn's outside tools (gathered at the turn's start, run through the turn's own record), the
// tool calls of MCP App frames, and the check of a connected app's read operation that
// routine triggers poll.

#include <string_view>

#include "app/core/result.h"

namespace qv::extension {
class Modules;
}
namespace qv::ipc {
class StateRegistry;
}

namespace qv::connector_calls {

// Manages the `ConnectorCallServices`; requires the approval cards and pending approvals, the
// live settings, the companions store and the credential store.
void install(extension::Modules& modules);

// Whether the companion may poll the operation; refused until the module is installed.
Result<void> check_connector_poll(const ipc::StateRegistry& state, std::string_view companion_id,
                                  std::string_view connector, std::string_view operation);

}  // namespace qv::connector_calls
