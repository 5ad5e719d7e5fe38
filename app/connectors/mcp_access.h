#pragma once
// Whether an MCP session opened at the start of a turn may still be used for one more call:
// the companion must still be allowed the connection or server, a saved connection must be
// unchanged with the same credential generation, and a server of mcp.json must still be
// written as it was when the session opened.
//
// Thread safety: reads only (settings, companions.db, the credential registry, connectors.db,
// mcp.json), from any task; a save that lands between two reads is caught at the next call.

#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/mcp/config.h"

namespace qv::settings {
struct Settings;
}
namespace qv::companions {
class CompanionsStore;
}

namespace qv::connectors {

struct McpSession;

// Nothing when the call may go ahead; otherwise the sentence for the model. Refusals after
// the first end with "No action was taken.". The companion is loaded under `settings`, the
// program's settings as the caller read them.
Result<void> check_companion_mcp_access(const std::optional<std::string>& companion_id, const McpSession& session,
                                        const companions::CompanionsStore& store, const settings::Settings& settings);

// The entry named `name` (byte-wise), or none.
const mcp::ServerConfig* find_mcp_server(const mcp::ServerMap& servers, std::string_view name);

// Whether the entry is enabled and still equals the session's settings field by field (env
// and headers as sets of names with their values, so their written order does not matter).
bool mcp_server_unchanged(const mcp::ServerConfig& entry, const McpSession& session);

}  // namespace qv::connectors
