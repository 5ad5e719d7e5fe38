#pragma once
// MCP in the running program: the chat's frames of MCP App interfaces, and the import of
// coding agents' MCP servers into mcp.json.

namespace qv::extension {
class Modules;
}

namespace qv::mcp {

// Registers `mcp_app_frame` on the program's frame cache, which the `quonmcpapp:` scheme
// serves from, `mcp_config_get` (the text of mcp.json), and `mcp_import_preview` / `mcp_import_apply` with the last preview kept as
// managed state.
void install(extension::Modules& modules);

}  // namespace qv::mcp
