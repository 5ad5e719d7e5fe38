#pragma once
// Saved connections to outside services, as the approvals read them. This build keeps no
// connectors store: no connection is saved, so every lookup finds none and no companion has
// saved tool permissions. What needs no store (which connections are integration apps, the
// built-in 1Password description) is the real thing. Pure functions, safe from any thread.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::connectors {

// The HTTPS origin of the 1Password account service the adapter connection is made with.
inline constexpr std::string_view kOnePasswordEndpoint = "https://my.1password.com";
// The Notion MCP endpoint of the integration-app catalogue.
inline constexpr std::string_view kNotionMcpEndpoint = "https://mcp.notion.com/mcp";

struct ApiConnection {
  std::string id;
  std::string name;
  bool enabled = false;
  std::string kind;  // "openapi", "graphql", "mcp", "google"
  std::string endpoint;
  Json document;              // the description document
  std::string auth = "none";  // "none", "oauth", "bearer", "basic", ...
  Json auth_settings = Json::object();
};

// A companion's tool permissions for one connection.
struct PermissionSnapshot {
  std::string binding;
  std::uint64_t revision = 0;
  std::map<std::string, std::string> policies;  // tool name -> policy
  std::uint8_t state = 0;                       // 1: a permission decision is still needed
};

// The saved connection, or "That connection no longer exists.".
Result<ApiConnection> find_connector(std::string_view id);

// A connection made from the integration-app catalogue: the Notion MCP endpoint, or a
// description document marked "x-quonvelli-1password".
bool is_integration_app_connector(const ApiConnection& connection);

// For an integration-app connection the companion's saved snapshot, the empty default when
// it has none; for any other connection a snapshot with no decision pending.
Result<PermissionSnapshot> companion_tool_permissions(std::string_view companion_id, const ApiConnection& connection);

// The built-in OpenAPI description of the 1Password adapter, built afresh on each call.
OrderedJson onepassword_api_document();

}  // namespace qv::connectors
