#pragma once
// How tool calls are named and described for the windows and the history: the group of a
// tool name, the key argument of a call, the readable name of a connector call, and the
// scanner of name characters used by the history normalisation.
//
// Thread safety: pure functions.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/extension/connectors.h"

namespace qv::tools {

// The group of a tool for display and grouping ("secrets" is "vault", "computer_vm" is
// "computer_use", ...); names outside the table are returned unchanged, letter case included.
std::string canonical_tool_name(std::string_view name);

// The call's key argument as one line of at most 200 characters, secrets redacted (the
// command of a terminal call, the address of a fetch without its query, the first file of a
// patch, ...); none for other tools or when the argument holds no text.
std::optional<std::string> tool_call_summary_fields(std::string_view name, const Json& arguments);

using extension::McpConnectionNames;

// Lower-case runs of ASCII letters and digits joined by "_", at most 64 characters.
std::string slug_name(std::string_view text);

// The readable name of a connector or MCP tool call: `connector_call` names its `tool`;
// "mcp_" names resolve to "{connection}_{operation}" over the stored connections, whose tools
// are named by `mcp::mcp_tool_name`.
std::string resolve_connector_call_name(std::string_view name, const Json* arguments,
                                        std::span<const McpConnectionNames> connections);

// Whether the rest of the text holds only name characters (ASCII letters, digits and
// "-", ".", "_", ":"); on the first other character `pos` stops behind it.
bool scan_name_chars(std::string_view text, std::size_t& pos);

}  // namespace qv::tools
