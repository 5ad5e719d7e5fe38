#pragma once
// Connector calls in the running program: a companion turn's outside tools (gathered at the
// turn's start, run through the turn's own record) and the tool calls of MCP App frames.

namespace qv::extension {
class Modules;
}

namespace qv::connector_calls {

// Requires the program's `ConnectorCallServices`.
void install(extension::Modules& modules);

}  // namespace qv::connector_calls
