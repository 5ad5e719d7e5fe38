#pragma once
// MCP in the running program: the chat's frames of MCP App interfaces.

namespace qv::extension {
class Modules;
}

namespace qv::mcp {

// Registers `mcp_app_frame` on the program's frame cache, which the `quonmcpapp:` scheme
// serves from.
void install(extension::Modules& modules);

}  // namespace qv::mcp
