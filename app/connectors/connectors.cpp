#include "app/connectors/connectors.h"

namespace qv::connectors {

Result<ApiConnection> find_connector(std::string_view) { return fail("That connection no longer exists."); }

bool is_integration_app_connector(const ApiConnection& connection) {
  if (connection.kind == "mcp" && connection.endpoint == kNotionMcpEndpoint) return true;
  if (!connection.document.is_object()) return false;
  auto marker = connection.document.find("x-quonvelli-1password");
  return marker != connection.document.end() && marker->is_boolean() && marker->get<bool>();
}

Result<PermissionSnapshot> companion_tool_permissions(std::string_view, const ApiConnection&) {
  // Nothing is saved, so every companion has the default snapshot.
  return PermissionSnapshot{};
}

OrderedJson onepassword_api_document() {
  auto response = [](std::string_view text) {
    OrderedJson r = OrderedJson::object();
    r["200"] = OrderedJson{{"description", std::string(text)}};
    return r;
  };
  OrderedJson vaults = OrderedJson::object();
  vaults["operationId"] = "listVaults";
  vaults["description"] = "List vault IDs and names shared with the service account.";
  vaults["responses"] = response("Vault metadata");
  OrderedJson vault_parameter = OrderedJson::object();
  vault_parameter["name"] = "vault";
  vault_parameter["in"] = "query";
  vault_parameter["required"] = true;
  vault_parameter["schema"] = OrderedJson{{"type", "string"}};
  OrderedJson items = OrderedJson::object();
  items["operationId"] = "listItems";
  items["description"] = "List item IDs, titles and categories in one shared vault; no secret fields.";
  items["parameters"] = OrderedJson::array({vault_parameter});
  items["responses"] = response("Item metadata");

  OrderedJson doc = OrderedJson::object();
  doc["openapi"] = "3.0.3";
  OrderedJson info = OrderedJson::object();
  info["title"] = "1Password metadata";
  info["version"] = "1";
  doc["info"] = std::move(info);
  doc["x-quonvelli-1password"] = true;
  OrderedJson paths = OrderedJson::object();
  paths["/vaults"] = OrderedJson{{"get", std::move(vaults)}};
  paths["/items"] = OrderedJson{{"get", std::move(items)}};
  doc["paths"] = std::move(paths);
  return doc;
}

}  // namespace qv::connectors
