#include "app/connectors/module.h"

#include <algorithm>
#include <memory>
#include <string>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/companions/store.h"
#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/oauth_discovery.h"
#include "app/connectors/oauth_sign_in.h"
#include "app/connectors/tool_permissions.h"
#include "app/extension/modules.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/settings/settings.h"

namespace qv::connectors {
namespace {

bool settings_window(const ipc::Caller& caller) {
  return caller.label() == "settings" || caller.label() == "workspace";
}

Result<OrderedJson> permissions_get(const ipc::Caller& caller, companions::CompanionsStore& store,
                                    std::string connection_id, std::string companion_id) {
  if (!settings_window(caller)) return fail("Only Settings can inspect integration tool permissions.");
  auto snapshot = connector_call_permissions(store, connection_id, companion_id);
  if (!snapshot) return std::move(snapshot).error();
  return permission_snapshot_json(*snapshot);
}

Result<void> names_current_tools(const ApiConnection& connection, const ToolRules& policies) {
  auto names = account_tool_names(connection);
  if (!names) return std::move(names).error();
  const bool all_current = policies.rules.size() <= names->size() &&
                           std::all_of(policies.rules.begin(), policies.rules.end(), [&](const auto& rule) {
                             return std::find(names->begin(), names->end(), rule.first) != names->end();
                           });
  if (!all_current) return fail("Tool permissions must name current account operations.");
  return ok();
}

Result<OrderedJson> permissions_save(const ipc::Caller& caller, companions::CompanionsStore& store,
                                     std::string connection_id, std::string companion_id, PermissionSnapshot expected,
                                     ToolRules policies) {
  if (!settings_window(caller)) return fail("Only Settings can change integration tool permissions.");
  const settings::Settings settings = settings::load_settings();
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(settings));
  if (!companion) return std::move(companion).error();
  auto connection = find_connector(connection_id);
  if (!connection) return std::move(connection).error();
  if (!is_integration_app_connector(*connection)) return fail("Choose an account managed by the Integrations Hub.");
  if (auto r = names_current_tools(*connection, policies); !r) return std::move(r).error();
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  if (auto r = ensure_permissions_table(*db); !r) return std::move(r).error();
  auto saved = save_companion_permissions(*db, *connection, companion_agent_id(companion_id), expected, policies.rules);
  if (!saved) return std::move(saved).error();
  caller.events().emit_all("integration-permissions-changed", OrderedJson());
  return permission_snapshot_json(*saved);
}

// ---- OAuth sign-in and discovery ----

Task<Result<Json>> oauth_login(const ipc::Caller& caller, settings::Credentials& store, std::string id) {
  if (!oauth::is_settings_or_workspace_window(caller.label())) co_return fail("Only Settings can connect OAuth accounts.");
  oauth::SignInServices services;
  services.store = store;
  services.runtime = &caller.runtime();
  services.events = &caller.events();
  auto started = co_await oauth::connector_oauth_login(std::move(id), std::move(services));
  if (!started) co_return std::move(started).error();
  co_return Json(nullptr);
}

Task<Result<Json>> mcp_discover(const ipc::Caller& caller, std::string endpoint, std::optional<std::string> issuer) {
  if (!oauth::is_settings_or_workspace_window(caller.label()))
    co_return fail("Only Settings can discover MCP authorization.");
  oauth::OAuthNetwork network;
  auto config = co_await oauth::discover_mcp_oauth(std::move(endpoint), std::move(issuer), std::move(network));
  if (!config) co_return std::move(config).error();
  co_return Json(oauth::config_json(*config).dump());
}

}  // namespace

void install(extension::Modules& m) {
  m.require<companions::CompanionsStore>();
  auto& r = m.commands();
  r.sync<&permissions_get>("integration_permissions_get", {"connectionId", "companionId"});
  r.sync<&permissions_save>("integration_permissions_save", {"connectionId", "companionId", "expected", "policies"});
  m.require<settings::Credentials>();
  r.async<&oauth_login>("connector_oauth_login", {"id"});
  r.async<&mcp_discover>("connector_mcp_discover", {"endpoint", "issuer"});
}

}  // namespace qv::connectors
