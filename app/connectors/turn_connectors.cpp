#include "app/connectors/turn_connectors.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/async/all_of.h"
#include "app/async/blocking.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connectors/tool_permissions.h"
#include "app/mcp/tool_rules.h"
#include "app/settings/settings.h"

namespace qv::connectors {
namespace {

bool admits(const std::vector<std::string>& connector_ids, std::string_view key) {
  return std::find(connector_ids.begin(), connector_ids.end(), key) != connector_ids.end();
}

bool admitted_connection(const ApiConnection& c, const std::vector<std::string>& connector_ids) {
  return c.enabled && admits(connector_ids, fmt::format("api:{}", c.id));
}

std::string text_member(const OrderedJson& entry, std::string_view key) {
  auto it = entry.find(key);
  return it != entry.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The web-API operations of one admitted connection that the companion is not denied.
Result<void> admit_operations(const std::string& companion_id, const ApiConnection& connection,
                              std::vector<OperationTool>& operations) {
  ASSIGN_OR_RETURN(auto permissions, companion_tool_permissions(companion_id, connection));
  ASSIGN_OR_RETURN(auto listed, list_connector_operations(connection));
  for (auto& tool : listed) {
    const std::string policy = operation_policy(connection.policies, tool.operation);
    const bool explicit_approval = requires_explicit_approval(tool.operation);
    if (permission_for_operation(permissions, tool.tool_name, policy, explicit_approval) == "deny") continue;
    operations.push_back(std::move(tool));
  }
  return ok();
}

}  // namespace

namespace {

// The two halves of the reaching, as tasks of one type.
Task<bool> probe_into(mcp::McpProbeResult* out, mcp::ServerMap servers, mcp::ProbeEnvironment environment) {
  *out = co_await mcp::probe_mcp_servers(std::move(servers), std::move(environment));
  co_return true;
}

Task<bool> open_into(std::vector<mcp::McpServerStatus>* out, TurnConnectors* record,
                     const TurnConnectorServices* services, const std::vector<ApiConnection>* connections,
                     const std::vector<std::string>* ids) {
  *out = co_await open_connection_sessions(*services, *connections, *ids, *record);
  co_return true;
}

}  // namespace

mcp::ServerMap keep_admitted_servers(const mcp::ServerMap& servers, const std::vector<std::string>& connector_ids) {
  mcp::ServerMap kept;
  for (const auto& [name, config] : servers)
    if (admits(connector_ids, fmt::format("mcp:{}", name))) kept.emplace(name, config);
  return kept;
}

TurnConnectors turn_connectors_from_probe(mcp::McpProbeResult probe) {
  TurnConnectors record;
  for (auto& live : probe.servers) {
    McpSession session;
    session.rules = std::move(live.rules);
    session.name = std::move(live.name);
    session.config = std::move(live.config);
    session.peer = std::move(live.session);
    session.credentials = std::move(live.secrets);
    session.app_tools = std::move(live.app_tools);
    record.sessions.push_back(std::move(session));
  }
  record.tools = std::move(probe.offered);
  record.catalog = std::move(probe.catalog);
  record.errors = std::move(probe.errors);
  for (auto& [name, route] : probe.routes) record.routes.emplace(name, ToolRoute{route.server, std::move(route.tool)});
  record.statuses = std::move(probe.statuses);
  return record;
}

bool is_app_only_tool(const McpSession& session, std::string_view tool) {
  auto it = session.app_tools.find(std::string(tool));
  return it != session.app_tools.end() && it->second.app_only;
}

Task<std::vector<mcp::McpServerStatus>> open_connection_sessions(const TurnConnectorServices& services,
                                                                 const std::vector<ApiConnection>& connections,
                                                                 const std::vector<std::string>& connector_ids,
                                                                 TurnConnectors& record) {
  std::vector<const ApiConnection*> chosen;
  std::vector<Task<Result<McpSession>>> checks;
  for (const auto& c : connections) {
    if (c.kind != "mcp" || !admitted_connection(c, connector_ids)) continue;
    chosen.push_back(&c);
    checks.push_back(check_mcp_credentials(c, services.check));
  }
  auto opened = co_await all_of(std::move(checks));
  std::vector<mcp::McpServerStatus> statuses;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    mcp::McpServerStatus status;
    status.name = chosen[i]->name;
    Result<McpSession> session =
        opened[i] ? std::move(*opened[i]) : Result<McpSession>(Error("The MCP connection check stopped unexpectedly."));
    if (!session) {
      record.errors.push_back(fmt::format("MCP {}: {}", chosen[i]->name, session.error().message));
      status.state = "error";
      status.error = session.error().message;
      statuses.push_back(std::move(status));
      continue;
    }
    const std::size_t index = record.sessions.size();
    for (const auto& listed : session->tools) {
      if (!listed.is_object() || text_member(listed, "policy") == "deny") continue;
      OrderedJson entry = listed;
      std::string name = text_member(entry, "name");
      std::string operation = text_member(entry, "operation");
      entry.erase("operation");
      entry.erase("policy");
      record.routes[name] = ToolRoute{index, operation};
      if (is_app_only_tool(*session, operation)) continue;
      record.tools.push_back(std::move(entry));
      status.tools.push_back(std::move(name));
    }
    status.state = "connected";
    record.sessions.push_back(std::move(*session));
    statuses.push_back(std::move(status));
  }
  co_return statuses;
}

Task<Result<TurnConnectors>> collect_connector_tools(const TurnConnectorServices& services, std::string companion_id) {
  if (services.companions == nullptr) co_return fail("Companion no longer exists.");
  // What the stores and mcp.json say, read on the blocking pool before anything connects.
  struct Read {
    std::string companion_id;
    std::vector<std::string> ids;
    mcp::ServerMap servers;
    std::vector<OperationTool> operations;
  };
  auto read = [&services, &companion_id]() -> Result<std::optional<Read>> {
    const settings::Settings settings = services.shared != nullptr ? services.shared->settings() : settings::load_settings();
    ASSIGN_OR_RETURN(auto companion, companions::load_companion(*services.companions, companion_id,
                                                                companions::companion_settings(settings)));
    if (!companion.mcp_tools || companion.connector_ids.empty()) return std::optional<Read>();
    Read r;
    r.companion_id = companion.id;
    r.ids = companion.connector_ids;
    ASSIGN_OR_RETURN(auto text, mcp::read_mcp_config(services.data_dir));
    ASSIGN_OR_RETURN(auto servers, mcp::parse_mcp_config(text));
    r.servers = keep_admitted_servers(servers, r.ids);
    ASSIGN_OR_RETURN(auto connections, load_connectors());
    for (const auto& c : connections) {
      if (c.kind == "mcp" || !admitted_connection(c, r.ids)) continue;
      RETURN_IF_ERROR(admit_operations(r.companion_id, c, r.operations));
    }
    return std::optional<Read>(std::move(r));
  };
  auto first = co_await run_blocking_on(services.runtime, std::move(read));
  if (!first) co_return std::move(first).error();
  if (!*first) co_return TurnConnectors{};
  Read r = std::move(**first);
  // Read again: each MCP connection is checked as it stands now.
  auto load = [] { return load_connectors(); };
  auto connections = co_await run_blocking_on(services.runtime, std::move(load));
  if (!connections) co_return std::move(connections).error();

  // mcp.json's servers and the saved MCP connections are reached all at once; the record
  // still lists the servers' sessions first.
  mcp::McpProbeResult probed;
  TurnConnectors opened;
  std::vector<mcp::McpServerStatus> statuses;
  std::vector<Task<bool>> reaching;
  reaching.push_back(probe_into(&probed, std::move(r.servers), services.probe));
  reaching.push_back(open_into(&statuses, &opened, &services, &*connections, &r.ids));
  co_await all_of(std::move(reaching));
  TurnConnectors record = turn_connectors_from_probe(std::move(probed));
  record.companion_id = r.companion_id;
  record.operations = std::move(r.operations);
  record.tools = record.catalog;
  const std::size_t offset = record.sessions.size();
  for (auto& session : opened.sessions) record.sessions.push_back(std::move(session));
  for (auto& [name, route] : opened.routes) record.routes[name] = ToolRoute{route.session + offset, std::move(route.operation)};
  for (auto& tool : opened.tools) record.tools.push_back(std::move(tool));
  for (auto& error : opened.errors) record.errors.push_back(std::move(error));
  for (auto& s : statuses) record.statuses.push_back(std::move(s));
  // After the checks, so the connections they reached name their tools as listed now.
  record.mcp_connections = mcp_connection_names(*connections);

  for (const auto& operation : record.operations) record.tools.push_back(connector_operation_tool_json(operation));
  record.catalog.clear();
  mcp::connector_tool_definitions(record.tools, record.catalog);
  co_return record;
}

}  // namespace qv::connectors
