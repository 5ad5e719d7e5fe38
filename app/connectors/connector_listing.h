#pragma once
// A saved connection's tools as the settings and integration views show them, and the two
// decisions every later gate relies on: the default policy of an operation without a saved
// one, and whether an operation always needs the person's explicit approval.
//
// Thread safety: pure functions, except that describing reads the credential store and the
// MCP tool cache (which has its own lock).

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app/connectors/connector_schema.h"
#include "app/connectors/connectors.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

// One API operation offered as a tool. Every tool of one listing shares one copy of its
// connection.
struct OperationTool {
  std::string tool_name;
  ApiOperation operation;
  std::shared_ptr<const ApiConnection> connection;
};

// One connection as the settings views show it.
struct ConnectorView {
  ApiConnection connection;
  std::vector<OrderedJson> tools;  // in listing order
  bool credential_present = false;
};

// Every operation of the connection's document with its tool name, in the reader's order;
// the reader's first fault, or "The API description has duplicate operation names.".
Result<std::vector<OperationTool>> list_connector_operations(const ApiConnection& connection);

// The connection with its tools, their policies and explicit-approval flags, and whether it
// holds what it needs to sign its requests (a fresh OAuth token at `now_unix_secs`, or a
// non-empty stored credential). An "mcp" connection shows the cached tools of its last check
// and never fails; any other kind fails with its document reader's sentence.
Result<ConnectorView> describe_connector_operations(ApiConnection connection, const settings::Credentials& store,
                                                    std::uint64_t now_unix_secs);

// {"name", "description", "input_schema"}: the definition a companion sees.
OrderedJson connector_operation_tool_json(const OperationTool& tool);

// The saved policy of the operation's id, else "allow" for GET, HEAD, OPTIONS and
// GRAPHQL_QUERY and "ask" for any other method (exact, case-sensitive).
std::string operation_policy(const std::map<std::string, std::string>& policies, const ApiOperation& operation);

// "release_numbers" always; a reading method never; else when "{id} {path}" in lower case
// names "email", or both "mail" and "send".
bool requires_explicit_approval(const ApiOperation& operation);

// {"connection": ..., "credentialPresent": ..., "tools": [...]}, as a value and as compact JSON.
OrderedJson connector_view_object(ConnectorView view);
std::string connector_view_json(ConnectorView view);

}  // namespace qv::connectors
