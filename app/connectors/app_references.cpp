/*
 * Builds the list of saved connections with the status one companion sees for each. Connections
 * come from load_connectors, credential status from describe_connector_operations and the review
 * flag from companion_tool_permissions. The first error from these calls ends the whole list, so a
 * caller gets either every connection or none.
 */
#include "app/connectors/app_references.h"

#include <algorithm>

#include "app/connectors/connector_listing.h"

namespace qv::connectors {

std::string integration_app_id(const ApiConnection& connection) {
  if (!is_integration_app_connector(connection)) return "";
  // The integration-app check has already passed, so kind alone picks the id: "mcp" gives
  // "notion-mcp", any other kind "1password".
  return connection.kind == "mcp" ? "notion-mcp" : "1password";
}

Result<std::vector<companions::AppConnection>> app_connections_for(const settings::Credentials& store,
                                                                   const companions::Companion& companion,
                                                                   std::uint64_t now_unix_secs) {
  auto loaded = load_connectors();
  if (!loaded) return std::move(loaded).error();
  std::vector<companions::AppConnection> out;
  for (const auto& connection : *loaded) {
    companions::AppConnection app;
    app.id = connection.id;
    app.name = connection.name;
    app.enabled = connection.enabled;
    app.auth_kind = connection.auth;
    app.integration_app_id = integration_app_id(connection);
    // The entry is pushed before the checks, so each continue below still leaves it listed with
    // the fields set so far. The reference taken next stays valid because nothing more is pushed
    // until the next round.
    out.push_back(app);
    auto& added = out.back();
    if (!connection.enabled) continue;
    if (connection.auth != "none") {
      auto view = describe_connector_operations(connection, store, now_unix_secs);
      if (!view) return std::move(view).error();
      added.credential_present = view->credential_present;
      if (!added.credential_present) continue;
    }
    // Companions hold connector ids with a prefix: connection "42" is looked up as "api:42", the
    // form connector_catalog gives out.
    const std::string id = "api:" + connection.id;
    if (!companion.mcp_tools ||
        std::find(companion.connector_ids.begin(), companion.connector_ids.end(), id) == companion.connector_ids.end())
      continue;
    // Reached only by an enabled connection with its credential in place, or with auth "none",
    // that this companion lists while its MCP tools are on.
    auto permissions = companion_tool_permissions(companion.id, connection);
    if (!permissions) return std::move(permissions).error();
    added.permission_needed = permissions->needs_review;
  }
  return out;
}

}  // namespace qv::connectors
