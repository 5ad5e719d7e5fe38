#pragma once
// The outside tools of one companion turn: the admitted servers of mcp.json and saved MCP
// connections, connected for the turn, and the admitted operations of web-API connections.
// The record is built anew at each turn start and holds the turn's live sessions; dropping
// it ends them. Nothing of it is cached between turns, so a changed connection, permission
// or mcp.json counts from the next turn.
//
// Thread safety: building a record runs inside its calling task; a finished record is only
// read, from any number of calls at once.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/connectors/connector_listing.h"
#include "app/connectors/mcp_check.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/mcp/config.h"
#include "app/mcp/probe.h"
#include "app/settings/settings.h"

namespace qv::companions {
class CompanionsStore;
}

namespace qv::connectors {

// Which session serves an offered tool name, and the tool's own name there.
struct ToolRoute {
  std::size_t session = 0;
  std::string operation;
  bool operator==(const ToolRoute&) const = default;
};

struct TurnConnectors {
  // mcp.json's servers first, then the saved MCP connections; a route names one by index.
  std::vector<McpSession> sessions;
  std::vector<OrderedJson> tools;    // offered to the model
  std::vector<OrderedJson> catalog;  // every admitted tool, offered or not
  std::vector<std::string> errors;   // "MCP {name}: {failure}"
  std::vector<OperationTool> operations;
  std::optional<std::string> companion_id;  // none when the companion has no connectors
  std::map<std::string, ToolRoute> routes;  // app-only tools too; denied ones never
  std::vector<mcp::McpServerStatus> statuses;
  // Every saved MCP connection as this turn read it; none when the turn read no connections.
  std::optional<std::vector<extension::McpConnectionNames>> mcp_connections;
};

// What the gathering reads besides the stores it opens per use.
struct TurnConnectorServices {
  const companions::CompanionsStore* companions = nullptr;
  AsyncRuntime* runtime = nullptr;       // the stores are read on its blocking pool; null: in place
  // The settings as the program holds them; null: settings.json read anew.
  const settings::Shared* shared = nullptr;
  std::filesystem::path data_dir;        // where mcp.json lives
  McpCheckServices check;                // saved MCP connections
  mcp::ProbeEnvironment probe;           // mcp.json's servers
};

// The servers whose "mcp:{name}" is among `connector_ids` (byte for byte), in name order.
mcp::ServerMap keep_admitted_servers(const mcp::ServerMap& servers, const std::vector<std::string>& connector_ids);

// The first record of a turn from a probe of mcp.json's servers: their sessions, statuses,
// errors, routes and offered tools.
TurnConnectors turn_connectors_from_probe(mcp::McpProbeResult probe);

// Connects every enabled "mcp" connection whose "api:{id}" is admitted, all at once, and
// appends their sessions, routes, tools and errors to `record`; their statuses in the
// connections' order.
Task<std::vector<mcp::McpServerStatus>> open_connection_sessions(const TurnConnectorServices& services,
                                                                 const std::vector<ApiConnection>& connections,
                                                                 const std::vector<std::string>& connector_ids,
                                                                 TurnConnectors& record);

// Whether the session's app-tool map marks the server's tool as reachable only from its
// interface; false for a tool not in the map.
bool is_app_only_tool(const McpSession& session, std::string_view tool);

// The turn's record for the companion; the first failing step's sentence otherwise.
Task<Result<TurnConnectors>> collect_connector_tools(const TurnConnectorServices& services, std::string companion_id);

}  // namespace qv::connectors
