/*
 * Decides, before a call on an already open MCP session, whether that session still matches what
 * is saved now. The companion is loaded again for each check, and the session then takes one of
 * two paths: one opened from a saved connection is compared by credential generation and
 * serialized settings, and one opened from the MCP configuration file is compared with a fresh
 * reading of that file. Nothing is cached between checks, so a revoked permission or an edited
 * setting takes effect at the next check.
 */
#include "app/connectors/mcp_access.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/connectors/connectors.h"
#include "app/connectors/mcp_check.h"
#include "app/connectors/mcp_settings.h"
#include "app/core/paths.h"
#include "app/settings/settings.h"

namespace qv::connectors {
namespace {

// `entry` carries a prefix that keeps the two sources apart: "api:" with a connection's id or
// "mcp:" with a configured server's name. The companion's general MCP switch must be on as well,
// so a listed entry alone is not enough.
bool admits(const companions::Companion& companion, const std::string& entry) {
  const auto& ids = companion.connector_ids;
  return companion.mcp_tools && std::find(ids.begin(), ids.end(), entry) != ids.end();
}

// The generation reveals a change of credentials that the connection's own settings would not
// show, so both are compared. The settings are compared as serialized JSON, which means a change
// to anything `api_connection_json` writes ends the session's use.
Result<void> check_saved_connection(const companions::Companion& companion, const McpSession& session) {
  const ApiConnection& opened = *session.connection;
  auto generation = connection_save_guard(opened.id);
  if (!generation) return std::move(generation).error();
  if (*generation != session.generation)
    return fail("MCP credentials changed or OAuth was disconnected. Start a new turn. No action was taken.");
  auto now = find_connector(opened.id);
  if (!now) return std::move(now).error();
  if (admits(companion, "api:" + opened.id) && now->enabled &&
      dump_json(api_connection_json(*now)) == dump_json(api_connection_json(opened)))
    return ok();
  return fail("This companion's MCP connection changed or access was revoked. Start a new turn. No action was taken.");
}

Result<void> check_config_server(const companions::Companion& companion, const McpSession& session) {
  // Access is tested first, so a companion without it is refused before the configuration file is
  // read.
  if (!admits(companion, "mcp:" + session.name))
    return fail("This companion no longer has access to the connector. No action was taken.");
  auto text = mcp::read_mcp_config(app_data_dir());
  if (!text) return std::move(text).error();
  auto servers = mcp::parse_mcp_config(*text);
  if (!servers) return std::move(servers).error();
  // `entry` points into `servers`, which therefore has to stay alive until the comparison is done.
  const mcp::ServerConfig* entry = find_mcp_server(*servers, session.name);
  if (entry == nullptr || !mcp_server_unchanged(*entry, session))
    return fail("This connector changed, is disabled or was removed. Start a new turn. No action was taken.");
  return ok();
}

}  // namespace

Result<void> check_companion_mcp_access(const std::optional<std::string>& companion_id, const McpSession& session,
                                        const companions::CompanionsStore& store, const settings::Settings& settings) {
  if (!companion_id) return fail("No companion authorized this connector.");
  auto companion = companions::load_companion(store, *companion_id, companions::companion_settings(settings));
  if (!companion) return std::move(companion).error();
  // A session without a saved connection is taken to come from the configuration file and is
  // looked up there by its name.
  if (session.connection) return check_saved_connection(*companion, session);
  return check_config_server(*companion, session);
}

// The returned pointer belongs to the caller's map and is valid only while that map lives and
// keeps the entry.
const mcp::ServerConfig* find_mcp_server(const mcp::ServerMap& servers, std::string_view name) {
  auto it = servers.find(std::string(name));
  return it == servers.end() ? nullptr : &it->second;
}

// A setting added to the server configuration must be added here too, or a change to it would
// leave open sessions usable.
bool mcp_server_unchanged(const mcp::ServerConfig& entry, const McpSession& session) {
  const mcp::ServerConfig& opened = session.config;
  return entry.enabled != false && entry.enabled == opened.enabled && entry.type == opened.type &&
         entry.command == opened.command && entry.args == opened.args && entry.cwd == opened.cwd &&
         entry.env == opened.env && entry.url == opened.url && entry.headers == opened.headers;
}

}  // namespace qv::connectors
