#pragma once
// How MCP tools are named, offered and classed: the generated names of a server's tools,
// the connector search and call definitions with the rule that chooses between them and
// direct tools, and the risk classes and default policies that tools get from what their
// server says about them.
//
// Thread safety: pure functions.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::mcp {

inline constexpr std::size_t kMaxDirectTools = 32;
inline constexpr std::size_t kMaxDirectToolBytes = 65'536;

// At most `limit` characters of `text`: ASCII letters and digits kept, every other character "_".
std::string sanitize_name_part(std::string_view text, std::size_t limit);

// 32-bit FNV-1a over the server's name, one zero byte and the tool's name.
std::uint32_t server_tool_hash(std::string_view server, std::string_view tool);

// "mcp_{server}_{tool}_{hash}": at most 54 characters.
std::string offered_tool_name(std::string_view server, std::string_view tool);

// "mcp_{prefix}_{first 6 bytes of SHA-256 of the tool name, in hex}".
std::string mcp_tool_name(std::string_view prefix, std::string_view tool);

OrderedJson connector_search_definition();
OrderedJson connector_call_definition();

// Moves `offered` into `catalog`; `offered` becomes all of them when there are at most 32 of
// at most 65,536 bytes of compact JSON together, else `connector_search` and `connector_call`.
void connector_tool_definitions(std::vector<OrderedJson>& offered, std::vector<OrderedJson>& catalog);

// "read", "write" or "destructive", from the annotation hints first, then the name.
std::string mcp_tool_risk_class(std::optional<bool> read_only, std::optional<bool> destructive, std::string_view name);
// "allow" for a read-only, not destructive tool; "ask" otherwise.
std::string default_mcp_tool_policy(std::optional<bool> read_only, std::optional<bool> destructive);
// The saved policy of the tool, or "ask".
std::string mcp_tool_policy(const std::map<std::string, std::string>& policies, std::string_view tool);

// The two hints of a listed tool's `annotations`.
std::optional<bool> tool_hint(const OrderedJson& tool, std::string_view hint);

}  // namespace qv::mcp
