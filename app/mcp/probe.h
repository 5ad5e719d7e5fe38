#pragma once
// The probe of configured MCP servers: every enabled server is reached at once, its tools
// are listed and turned into status rows, offered tool definitions with generated names,
// routes back to the server and its own tool name, and the MCP Apps facts of tools with an
// interface. The caller owns the live sessions of the result; dropping it ends them.
//
// `mcp_statuses` (front-end command, settings and workspace windows) probes the text of a
// configuration and answers the status rows, then drops the sessions.
//
// Thread safety: a probe runs inside its calling task; its per-server probes interleave on
// it. Nothing is shared between probes.

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/mcp/apps.h"
#include "app/mcp/client.h"
#include "app/mcp/config.h"
#include "app/settings/credentials.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class CommandRegistry;
}

namespace qv::mcp {

inline constexpr std::string_view kOnlySettingsInspect = "Only Settings can inspect MCP servers.";

struct McpServerStatus {
  std::string name;
  bool enabled = true;
  std::string state;  // "connected", "error", "disabled"
  std::vector<std::string> tools;
  std::optional<std::string> error;
  OrderedJson to_json() const;
};

struct McpToolRoute {
  std::size_t server = 0;  // position in McpProbeResult::servers
  std::string tool;        // the server's own tool name
  bool operator==(const McpToolRoute&) const = default;
};

struct McpLiveServer {
  AppRules rules;
  std::string name;
  ServerConfig config;
  std::unique_ptr<McpClientSession> session;
  std::vector<std::string> secrets;
  std::map<std::string, McpAppTool> app_tools;  // by the server's own tool name
};

struct McpProbeResult {
  std::vector<McpLiveServer> servers;
  std::vector<OrderedJson> offered;
  std::vector<OrderedJson> catalog;
  std::vector<std::string> errors;
  std::vector<OrderedJson> extra;         // filled by a turn's tool collection
  std::optional<std::string> extra_note;  // filled by a turn's tool collection
  std::map<std::string, McpToolRoute> routes;
  std::vector<McpServerStatus> statuses;
};

// Where a probe finds the secrets the configuration names.
class ProbeSecrets {
 public:
  virtual ~ProbeSecrets() = default;
  // The credential entry "mcp-env-{NAME}", or none.
  virtual Result<std::optional<std::string>> read_credential(const std::string& entry) const = 0;
  // A 1Password reference's secret (5-second limit).
  virtual Task<Result<std::string>> op_read(std::string reference) const = 0;
};

// The split secrets of `credentials`, and `op` run on the blocking pool of `runtime` (null:
// 1Password is not available).
std::shared_ptr<const ProbeSecrets> stored_probe_secrets(settings::Credentials credentials, AsyncRuntime* runtime);

// What a probe reads besides the configuration.
struct ProbeEnvironment {
  Clock clock;
  // Null: no credential store, and 1Password is not available.
  std::shared_ptr<const ProbeSecrets> secrets;
  // The apps catalogue's rules; null: the built-in one.
  const std::vector<AppRules>* apps = nullptr;
};

// The secret of "${NAME}": the process environment's NAME, else, when NAME is the server's
// derived name for `key`, the credential entry "mcp-env-{NAME}".
Result<std::string> resolve_env_reference(std::string_view value, std::string_view server, std::string_view key,
                                          const ProbeEnvironment& environment);

Task<McpProbeResult> probe_mcp_servers(ServerMap servers, ProbeEnvironment environment);

// The "MCP Apps: ..." application-log line of a server's interface tools, or none.
std::optional<std::string> mcp_app_tools_log_line(std::string_view server,
                                                  const std::map<std::string, McpAppTool>& tools);

// The command's body: window check, parse, probe, the rows as JSON.
Task<Result<OrderedJson>> mcp_statuses(std::string_view window, std::string text, ProbeEnvironment environment);

// Registers `mcp_statuses`, reading credentials through the managed `settings::StoredKeys`.
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::mcp
