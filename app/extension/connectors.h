#pragma once
// A turn's outside tools: what the area that gathers them hands the turn at its start. The
// gathering is asynchronous (it connects servers) and its result belongs to that one turn:
// the turn offers its definitions, writes its connector lines from its statuses, and runs
// every call of those tools through the turn's own `ConnectorTurn`, which it keeps until it
// ends.
//
// Thread safety: a source may gather for several turns at once; a `ConnectorTurn` is only
// read, by any number of calls at once.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::tools {
struct ToolCallInput;
struct ConnectorAnswer;
}  // namespace qv::tools

namespace qv::extension {

// A saved MCP connection as the readable names of its tools' calls are resolved against it.
struct McpConnectionNames {
  std::string name;                     // the prefix of its tools' offered names (`mcp::mcp_tool_name`)
  std::string label;                    // display label
  std::optional<std::string> app_name;  // the Apps catalogue's name for its address, if any
  std::vector<std::string> tools;       // the names of its listed tools
};

struct TurnConnector {
  std::string name;
  std::string status;  // "connected", "disabled", or anything else for a failed connection
};

// What the turn may use: the offered tool definitions, the direct tools of each connector
// (by connector name), and the operations admitted per native API service.
struct ConnectorAdmission {
  std::vector<OrderedJson> offered_tools;
  std::map<std::string, std::vector<std::string>> direct_tools;
  std::map<std::string, std::vector<std::string>> native_operations;
};

// One turn's gathered connectors, alive as long as the turn holds it.
class ConnectorTurn {
 public:
  virtual ~ConnectorTurn() = default;
  // One call of a tool the gathering offered; a refusal is an error.
  virtual Task<Result<tools::ConnectorAnswer>> call(const tools::ToolCallInput& call) const = 0;
  // The saved MCP connections as the gathering read them, for naming the calls of their tools.
  virtual std::span<const McpConnectionNames> mcp_connections() const = 0;
};

struct GatheredConnectors {
  std::vector<OrderedJson> tools;  // offered to the model, in order
  std::vector<TurnConnector> connectors;
  ConnectorAdmission admission;
  std::shared_ptr<const ConnectorTurn> turn;  // null: nothing to call
  // Every saved MCP connection, read for this gathering; none when it read no connections.
  std::optional<std::vector<McpConnectionNames>> mcp_connections;
};

class ConnectorSource {
 public:
  virtual ~ConnectorSource() = default;
  // The companion's connectors for one turn, or the first failing step's sentence.
  virtual Task<Result<GatheredConnectors>> gather(std::string companion_id) const = 0;
};

}  // namespace qv::extension
