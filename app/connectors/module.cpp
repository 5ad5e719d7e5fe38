/*
 * Connects the window commands on saved connections, OAuth sign-in, integration apps and tool
 * permissions to the functions that do the work. A handler first checks the label of the calling
 * window, then calls into the store or the network, and after certain successful changes sends an
 * event to all windows. Slow work is awaited, on the blocking pool where it reads the disk.
 * install registers the commands and also hands over two objects that later code calls back: the
 * source of stored key facts and the observer that describes the apps a message mentions.
 */
#include "app/connectors/module.h"

#include <algorithm>
#include <memory>
#include <string>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/companions/store.h"
#include "app/connectors/app_catalogue.h"
#include "app/connectors/app_references.h"
#include "app/connectors/connector_commands.h"
#include "app/connectors/connectors.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/mcp_check.h"
#include "app/connectors/oauth_discovery.h"
#include "app/connectors/oauth_sign_in.h"
#include "app/connectors/save_connection.h"
#include "app/connectors/tool_permissions.h"
#include "app/core/clock.h"
#include "app/core/paths.h"
#include "app/extension/modules.h"
#include "app/extension/turn_observer.h"
#include "app/ipc/commands.h"
#include "app/ipc/events.h"
#include "app/mcp/apps_catalog.h"
#include "app/mcp/config.h"
#include "app/settings/settings.h"
#include "app/settings/stored_keys.h"

namespace qv::connectors {
namespace {

Result<OrderedJson> permissions_get(const ipc::Caller& caller, companions::CompanionsStore& store,
                                    settings::Shared& shared, std::string connection_id, std::string companion_id) {
  // The window check comes before any read, so a refused window learns nothing about which
  // connections or companions exist.
  if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can inspect integration tool permissions.");
  auto snapshot = connector_call_permissions(store, settings::current_settings(&shared), connection_id, companion_id);
  if (!snapshot) return std::move(snapshot).error();
  return permission_snapshot_json(*snapshot);
}

Result<void> names_current_tools(const ApiConnection& connection, const ToolRules& policies) {
  auto names = account_tool_names(connection);
  if (!names) return std::move(names).error();
  // Every rule must name an operation the account has now, but not every operation needs a rule.
  // With operations a and b, the rules {a} or none at all pass, while {a, c} is refused because c
  // is not found. The size comparison settles the case of too many rules without a search.
  const bool all_current = policies.rules.size() <= names->size() &&
                           std::all_of(policies.rules.begin(), policies.rules.end(), [&](const auto& rule) {
                             return std::find(names->begin(), names->end(), rule.first) != names->end();
                           });
  if (!all_current) return fail("Tool permissions must name current account operations.");
  return ok();
}

Result<OrderedJson> permissions_save(const ipc::Caller& caller, companions::CompanionsStore& store,
                                     settings::Shared& shared, std::string connection_id, std::string companion_id,
                                     PermissionSnapshot expected, ToolRules policies) {
  if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can change integration tool permissions.");
  const settings::Settings settings = settings::current_settings(&shared);
  // The companion is loaded to refuse an id that cannot be loaded; nothing below uses its
  // contents. This and the checks on the connection run before the database is opened, so a
  // refused request writes nothing.
  auto companion = companions::load_companion(store, companion_id, companions::companion_settings(settings));
  if (!companion) return std::move(companion).error();
  auto connection = find_connector(connection_id);
  if (!connection) return std::move(connection).error();
  if (!is_integration_app_connector(*connection)) return fail("Choose an account managed by the Integrations Hub.");
  if (auto r = names_current_tools(*connection, policies); !r) return std::move(r).error();
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  if (auto r = ensure_permissions_table(*db); !r) return std::move(r).error();
  // `expected` is the snapshot the window sent along with its new rules, and it is handed on
  // beside them. The rules are stored under the agent id derived from the companion, not under the
  // companion id itself.
  auto saved = save_companion_permissions(*db, *connection, companion_agent_id(companion_id), expected, policies.rules);
  if (!saved) return std::move(saved).error();
  // Sent after the save has succeeded, so a window that reloads on the event does not read the old
  // rules, and a failed save sends nothing.
  caller.events().emit_all("integration-permissions-changed", OrderedJson());
  return permission_snapshot_json(*saved);
}

// Whole seconds, rounded down: 1999 ms gives 1. The connection views and OAuth checks below take
// their time in this unit.
std::uint64_t now_secs() { return now_unix_ms() / 1000; }

void connectors_changed(const ipc::Caller& caller) { caller.events().emit_all("connectors-changed", OrderedJson()); }

// The commands on saved connections and mcp.json; `store` holds their secrets.
void register_connection_commands(ipc::CommandRegistry& r, settings::Credentials store) {
  r.async("connector_list", {}, [](const ipc::Caller& caller) -> Task<Result<OrderedJson>> {
    const std::string_view label = caller.label();
    // The companion window ("island") may list connectors as well, unlike the commands below that
    // show or change a connection's configuration.
    if (label != "island" && !is_settings_or_workspace_window(label))
      co_return fail("Only companion windows and Settings can list connectors.");
    auto work = [] { return connector_catalog(mcp::builtin_apps_catalog()); };
    // The catalogue is built on the blocking pool and awaited, so its reads do not hold up the
    // thread that runs the commands.
    auto listing = caller.runtime().run_blocking(std::move(work));
    co_return co_await std::move(listing);
  });
  r.sync("connector_get", {"id"}, [store](const ipc::Caller& caller, std::string id) -> Result<OrderedJson> {
    if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can inspect connector configuration.");
    return connector_view(store, id, now_secs());
  });
  r.async("connector_mcp_probe", {"id"}, [store](const ipc::Caller& caller, std::string id) -> Task<Result<OrderedJson>> {
    if (!is_settings_or_workspace_window(caller.label())) co_return fail("Only Settings can inspect MCP connections.");
    AsyncRuntime& runtime = caller.runtime();
    // The services are put together anew for this probe from the registered store and the caller's
    // runtime, then moved into the probe, which shares no such object with another one.
    McpCheckServices services = program_mcp_check_services(runtime, store);
    auto probing = probe_mcp_connection(std::move(id), std::move(services), runtime);
    auto probed = co_await std::move(probing);
    if (!probed) co_return std::move(probed).error();
    co_return OrderedJson(std::move(probed).value());
  });
  r.sync("connector_save", {"connection", "credential", "namedCredentials"},
         [store](const ipc::Caller& caller, ipc::UniqueKeyOrderedObject connection, std::optional<std::string> credential,
                 std::optional<std::string> named) -> Result<OrderedJson> {
           if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can configure connectors.");
           // The OAuth settings are a record of their own: a key given twice there is refused too.
           if (auto repeated = ipc::repeated_key_at(connection.request, {"args", "connection", "oauth"}))
             return fail(ipc::invalid_argument_error("connector_save", "connection", "duplicate field `" + *repeated + "`"));
           auto record = read_connection_argument(connection.value);
           // A record that cannot be read is reported as an invalid argument of the command, in
           // the same form as the repeated key above, while a failure of the save itself is passed
           // on unchanged.
           if (!record) return fail(ipc::invalid_argument_error("connector_save", "connection", record.error().message));
           auto saved = save_connection(store, std::move(record).value(), std::move(credential), std::move(named),
                                        now_secs());
           if (!saved) return std::move(saved).error();
           // The windows are told before the view is returned, but after the save, so they can
           // already read the new connection.
           connectors_changed(caller);
           return connector_view_object(std::move(saved).value());
         });
  r.sync("connector_delete", {"id"}, [store](const ipc::Caller& caller, std::string id) -> Result<void> {
    if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can remove connectors.");
    // A failed delete returns here, so windows are not told of a change that did not complete.
    if (auto r = delete_connection(store, id); !r) return r;
    connectors_changed(caller);
    return ok();
  });
  r.sync("connector_oauth_status", {"id"}, [store](const ipc::Caller& caller, std::string id) -> Result<OrderedJson> {
    if (!is_settings_or_workspace_window(caller.label()))
      return fail("Only Settings can inspect OAuth connection status.");
    return connector_oauth_state(store, id, now_secs());
  });
  r.sync("connector_oauth_disconnect", {"id"}, [store](const ipc::Caller& caller, std::string id) -> Result<void> {
    if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can disconnect OAuth accounts.");
    return drop_oauth_state(store, id);
  });
  r.sync("mcp_config_save", {"text"}, [](const ipc::Caller& caller, std::string text) -> Result<void> {
    if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can change MCP configuration.");
    return mcp::save_mcp_config(app_data_dir(), text);
  });
  r.sync("integration_accounts", {}, [store](const ipc::Caller& caller) -> Result<OrderedJson> {
    if (!is_settings_or_workspace_window(caller.label())) return fail("Only Settings can inspect integration accounts.");
    return integration_account_views(store, now_secs());
  });
  r.sync("integration_icon_ids", {}, [](const ipc::Caller& caller) -> Result<OrderedJson> {
    // Narrower than its neighbours: the settings window is refused here too.
    if (caller.label() != "workspace") return fail("Only the workspace can preview connected integration icons.");
    return integration_icons();
  });
}

// ---- OAuth sign-in and discovery ----

Task<Result<Json>> oauth_login(const ipc::Caller& caller, settings::Credentials& store, std::string id) {
  // The task keeps `caller` and `store` as references across its wait, so both must outlive it.
  // The id is its own copy.
  if (!is_settings_or_workspace_window(caller.label())) co_return fail("Only Settings can connect OAuth accounts.");
  oauth::SignInServices services;
  services.store = store;
  services.runtime = &caller.runtime();
  services.events = &caller.events();
  // A sign-in that ends well is answered with a plain null: the command carries no account data
  // back, and a failure keeps the message it came with.
  auto started = co_await oauth::connector_oauth_login(std::move(id), std::move(services));
  if (!started) co_return std::move(started).error();
  co_return Json(nullptr);
}

Task<Result<Json>> mcp_discover(const ipc::Caller& caller, std::string endpoint, std::optional<std::string> issuer) {
  if (!is_settings_or_workspace_window(caller.label()))
    co_return fail("Only Settings can discover MCP authorization.");
  oauth::OAuthNetwork network;
  // An issuer that was not given is passed on as absent, not as an empty string. The discovered
  // configuration is returned to the window and this command stores nothing.
  auto config = co_await oauth::discover_mcp_oauth(std::move(endpoint), std::move(issuer), std::move(network));
  if (!config) co_return std::move(config).error();
  co_return Json(oauth::config_json(*config).dump());
}

// ---- the integration apps ----

Task<Result<OrderedJson>> app_connect(const ipc::Caller& caller, settings::Credentials& store, std::string provider_id,
                                      std::string name, std::string credential) {
  if (!is_settings_or_workspace_window(caller.label())) co_return fail("Only Settings can connect apps.");
  AppConnectServices services;
  services.runtime = &caller.runtime();
  services.store = store;
  auto connecting = connect_integration_app(std::move(provider_id), std::move(name), std::move(credential),
                                            std::move(services));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return std::move(connected).error();
  // Connecting an app can add a saved connection, so the same event goes out as after
  // connector_save, and only on success.
  connectors_changed(caller);
  co_return connector_view_object(std::move(connected).value());
}

// The saved connections that keep a key, a sign-in or server credentials, for the settings
// window's overview of stored keys.
class ConnectorKeys final : public settings::ConnectorKeySource {
 public:
  explicit ConnectorKeys(settings::Credentials store) : store_(std::move(store)) {}
  // Failing to load the connections fails the whole list. What is read for a single connection
  // goes into its facts as it came, so it does not end the loop.
  Result<std::vector<settings::ConnectorKeyFacts>> connector_keys() const override {
    auto connections = load_connectors();
    if (!connections) return std::move(connections).error();
    // Taken once before the loop, so all OAuth tokens are judged against the same moment.
    const std::uint64_t now = now_secs();
    std::vector<settings::ConnectorKeyFacts> out;
    for (const auto& c : *connections) {
      settings::ConnectorKeyFacts facts;
      facts.id = c.id;
      facts.name = c.name;
      facts.oauth = c.auth == "oauth";
      // A connection is described either by the freshness of its OAuth token or by its saved key,
      // never by both. The secret of an MCP server is separate from these, so an MCP connection
      // with OAuth can have two facts filled in.
      if (facts.oauth) facts.oauth_fresh = oauth_token_fresh(store_, c, now);
      else facts.key = read_connector_credential(store_, c.id);
      if (c.kind == "mcp") facts.mcp_secret = read_mcp_credential(store_, c.id);
      out.push_back(std::move(facts));
    }
    return out;
  }

 private:
  settings::Credentials store_;
};

// Holds its own copy of the credential store but only a pointer to the runtime, which must outlive
// the observer.
class AppReferences final : public extension::TurnObserver {
 public:
  AppReferences(settings::Credentials store, AsyncRuntime* runtime) : store_(std::move(store)), runtime_(runtime) {}
  std::string_view name() const override { return "app references"; }
  extension::CompanionPlace place() const override { return extension::CompanionPlace::app_references; }

  Task<Result<extension::ContextBlock>> companion_block(const extension::TurnStart& turn) const override {
    // A turn that fails one of these tests gets an empty block, not an error, and costs no read. A
    // channel turn goes on only when it has channel memory. The mention scan stands last because
    // it has to walk the text, and the other tests are plain flags.
    if (turn.companion == nullptr || turn.meetings_request || turn.vault_grant ||
        (turn.channel && !turn.channel_memory) || companions::collect_mentions(turn.text, "app").empty())
      co_return extension::ContextBlock{};
    // The text is copied for the pool thread, but the companion and the observer are only pointed
    // to, so both must stay alive until the read is done. The awaiting turn is suspended for that
    // time.
    auto read = [this, text = std::string(turn.text), companion = turn.companion]() -> Result<std::string> {
      auto connections = app_connections_for(store_, *companion, now_unix_ms() / 1000);
      if (!connections) return std::move(connections).error();
      return companions::app_references_context(text, *companion, *connections);
    };
    Result<std::string> apps = co_await run_blocking_on(runtime_, std::move(read));
    if (!apps) co_return std::move(apps).error();
    co_return extension::ContextBlock{std::move(*apps), std::nullopt};
  }

 private:
  settings::Credentials store_;
  AsyncRuntime* runtime_;
};

}  // namespace

std::unique_ptr<extension::TurnObserver> app_references_observer(const settings::Credentials& store,
                                                                 AsyncRuntime* runtime) {
  return std::make_unique<AppReferences>(store, runtime);
}

void install(extension::Modules& m) {
  // The results are not used here. The two permission commands take these objects as parameters,
  // so they are required before those commands are registered.
  m.require<companions::CompanionsStore>();
  m.require<settings::Shared>();
  auto& r = m.commands();
  r.sync<&permissions_get>("integration_permissions_get", {"connectionId", "companionId"});
  // The names follow the order of the function's parameters after the caller and the two services;
  // changing one list means changing the other.
  r.sync<&permissions_save>("integration_permissions_save", {"connectionId", "companionId", "expected", "policies"});

  settings::Credentials& credentials = m.require<settings::Credentials>();
  register_connection_commands(r, credentials);
  // The key list receives the source by address, so the object is given to the module registry to
  // own first.
  m.require<settings::StoredKeys>().set_connector_source(
      &m.manage<settings::ConnectorKeySource>(std::make_shared<ConnectorKeys>(credentials)));
  // The observer is registered with the same store the commands use, so it sees connections with
  // the credentials those commands saved.
  m.add_observer(app_references_observer(credentials, m.runtime()));
  r.async<&oauth_login>("connector_oauth_login", {"id"});
  r.async<&mcp_discover>("connector_mcp_discover", {"endpoint", "issuer"});
  r.async<&app_connect>("integration_app_connect", {"providerId", "name", "credential"});
}

}  // namespace qv::connectors
