/*
 * Turns a saved connection into the tool entries a settings view shows, and decides how an
 * operation is gated. list_connector_operations reads the API description into named tools;
 * describe_connector_operations renders them to JSON and adds policy, approval flag and credential
 * state, while an "mcp" connection takes its entries from describe_mcp_tools.
 * connector_view_object then consumes the finished view. Policy and approval flag are computed
 * independently, so a saved "allow" does not clear the flag.
 */
#include "app/connectors/connector_listing.h"

#include <set>

#include <fmt/format.h>

#include "app/connectors/connector_google.h"
#include "app/connectors/mcp_check.h"
#include "app/core/text.h"

namespace qv::connectors {
namespace {

// Both gates rest on this list: a method added here becomes "allow" by default and also skips the
// email check in requires_explicit_approval.
bool reading_method(const std::string& method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "GRAPHQL_QUERY";
}

bool credential_present(const ApiConnection& connection, const settings::Credentials& store,
                        std::uint64_t now_unix_secs) {
  if (connection.auth == "oauth") return oauth_token_fresh(store, connection, now_unix_secs);
  // A stored credential that cannot be read counts as absent; the error itself is dropped.
  auto stored = read_connector_credential(store, connection.id);
  return stored && !stored->empty();
}

}  // namespace

Result<std::vector<OperationTool>> list_connector_operations(const ApiConnection& connection) {
  auto operations = read_api_operations(connection);
  if (!operations) return std::move(operations).error();
  auto shared = std::make_shared<const ApiConnection>(connection);
  std::set<std::string> handed_out;
  std::vector<OperationTool> tools;
  tools.reserve(operations->size());
  for (auto& operation : *operations) {
    std::string name = operation_tool_name(connection.id, operation.id);
    // One clash fails the whole listing, because a tool name has to lead back to a single
    // operation. The set keeps its own copy, so the name can be moved into the tool afterwards.
    if (!handed_out.insert(name).second) return fail("The API description has duplicate operation names.");
    tools.push_back(OperationTool{std::move(name), std::move(operation), shared});
  }
  return tools;
}

Result<ConnectorView> describe_connector_operations(ApiConnection connection, const settings::Credentials& store,
                                                    std::uint64_t now_unix_secs) {
  ConnectorView view;
  if (connection.kind == "mcp") {
    view.tools = describe_mcp_tools(connection);
  } else {
    auto listed = list_connector_operations(connection);
    if (!listed) return std::move(listed).error();
    view.tools.reserve(listed->size());
    for (const auto& tool : *listed) {
      OrderedJson entry = connector_operation_tool_json(tool);
      entry["operation"] = tool.operation.id;
      entry["policy"] = operation_policy(connection.policies, tool.operation);
      entry["requiresExplicitApproval"] = requires_explicit_approval(tool.operation);
      view.tools.push_back(std::move(entry));
    }
  }
  // Has to run before the connection is moved into the view, since it reads the connection's auth
  // and id.
  view.credential_present = credential_present(connection, store, now_unix_secs);
  view.connection = std::move(connection);
  return view;
}

OrderedJson connector_operation_tool_json(const OperationTool& tool) {
  // Three members are set here; the other three places are for the ones
  // describe_connector_operations adds.
  OrderedJson out = object_with_room(6);
  out["name"] = tool.tool_name;
  out["description"] = fmt::format("{} / {}: {}", tool.connection->name, tool.operation.id, tool.operation.description);
  out["input_schema"] = tool.operation.input_schema;
  return out;
}

std::string operation_policy(const std::map<std::string, std::string>& policies, const ApiOperation& operation) {
  if (auto saved = policies.find(operation.id); saved != policies.end()) return saved->second;
  return reading_method(operation.method) ? "allow" : "ask";
}

bool requires_explicit_approval(const ApiOperation& operation) {
  if (operation.id == "release_numbers") return true;
  if (reading_method(operation.method)) return false;
  // Id and path are searched together as plain substrings, so the two words may come from
  // different halves: id "sendMessage" with path "/gmail/messages" holds both "mail" and "send".
  // Lower-casing first lets "sendEmail" match "email".
  const std::string text = ascii_lower(fmt::format("{} {}", operation.id, operation.path));
  const auto holds = [&](std::string_view word) { return text.find(word) != std::string::npos; };
  return holds("email") || (holds("mail") && holds("send"));
}

OrderedJson connector_view_object(ConnectorView view) {
  OrderedJson out = OrderedJson::object();
  out["connection"] = api_connection_json(view.connection);
  out["credentialPresent"] = view.credential_present;
  OrderedJson tools = OrderedJson::array();
  for (auto& tool : view.tools) tools.push_back(std::move(tool));
  out["tools"] = std::move(tools);
  return out;
}

std::string connector_view_json(ConnectorView view) { return dump_json(connector_view_object(std::move(view))); }

}  // namespace qv::connectors
