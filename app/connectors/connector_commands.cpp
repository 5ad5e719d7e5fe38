/*
 * Answers the connector commands: it lists, views, probes and deletes saved connections, and turns
 * them into JSON for the callers. Connections are loaded afresh on each call, so nothing is cached
 * here; the lasting state is in the connectors database, the credential store and the OAuth
 * sign-in records. Views go through describe_connector_operations before they become JSON.
 * Deleting a connection also runs the OAuth sign-out step, which can be called alone. The MCP
 * probe is a coroutine that sends its blocking reads to the runtime, while the other functions do
 * their work on the calling thread.
 */
#include "app/connectors/connector_commands.h"

#include <set>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/connectors/connector_listing.h"
#include "app/connectors/connectors_db.h"
#include "app/connectors/mcp_settings.h"
#include "app/connectors/oauth_sessions.h"
#include "app/connectors/save_connection.h"
#include "app/connectors/tool_permissions.h"
#include "app/core/clock.h"
#include "app/core/paths.h"
#include "app/core/utf8.h"
#include "app/mcp/apps.h"
#include "app/mcp/config.h"

namespace qv::connectors {
namespace {

// Accepts 1 to 80 bytes of lower-case ASCII letters, digits and hyphens: "notion-mcp" passes,
// while "Notion", "a_b" and the empty text fail.
bool is_provider_id(std::string_view id) {
  if (id.empty() || id.size() > 80) return false;
  for (char c : id)
    if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

// Any kind outside the four named here is listed as "graphql", so a new kind has to be added to
// the test to appear under its own name.
std::string listed_kind(std::string_view kind) {
  if (kind == "mcp" || kind == "google" || kind == "openapi" || kind == "discovery") return std::string(kind);
  return "graphql";
}

// Null stands for a value that isn't an object, a missing key or a member that isn't text, so
// callers need one test only. The pointer leads into the given object and is good only while that
// object lives unchanged.
const std::string* text_member(const OrderedJson& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

// The 1Password marker is tested before the kind, so a marked connection keeps that provider
// whatever its endpoint is. An MCP connection is then identified by comparing its endpoint with
// the catalog's app addresses.
std::optional<std::string> provider_candidate(const ApiConnection& c, const OrderedJson& apps) {
  if (marks_onepassword(c.document)) return "1password";
  if (c.kind == "mcp") {
    auto endpoint = http::parse_web_url(c.endpoint);
    if (!endpoint) return std::nullopt;
    for (const auto& app : apps) {
      const std::string* url = text_member(app, "url");
      if (url == nullptr) continue;
      auto parsed = http::parse_web_url(*url);
      // An app whose address can't be parsed is passed over like one that doesn't match, so one
      // bad catalog entry doesn't stop the search.
      if (!parsed || !mcp::urls_match(*parsed, *endpoint)) continue;
      const std::string* id = text_member(app, "id");
      // The first matching app settles the answer: without a text id the result is no provider,
      // and later apps aren't tried.
      if (id == nullptr) return std::nullopt;
      return *id;
    }
    return std::nullopt;
  }
  if (is_integration_app_connector(c)) return "notion-mcp";
  return std::nullopt;
}

// Returns JSON null when there is no usable logo. The first app with the provider's id decides,
// even if its logo is missing or malformed. Only the data and dark members are passed on.
OrderedJson app_logo(const OrderedJson& apps, const std::string& provider) {
  for (const auto& app : apps) {
    const std::string* id = text_member(app, "id");
    if (id == nullptr || *id != provider) continue;
    auto logo = app.find("logo");
    if (logo == app.end() || !logo->is_object()) return nullptr;
    const std::string* data = text_member(*logo, "data");
    if (data == nullptr) return nullptr;
    auto dark = logo->find("dark");
    OrderedJson out = OrderedJson::object();
    out["data"] = *data;
    // The type is tested before the value is read, because get<bool> throws on other types. A
    // missing "dark", or one written as 1 or "true", counts as false.
    out["dark"] = dark != logo->end() && dark->is_boolean() && dark->get<bool>();
    return out;
  }
  return nullptr;
}

// Provider and logo are JSON values rather than strings, so that null can be passed; both keys are
// then still present in the entry.
OrderedJson catalog_entry(std::string id, std::string name, std::string kind, bool enabled, OrderedJson provider,
                          OrderedJson logo) {
  OrderedJson entry = OrderedJson::object();
  entry["id"] = std::move(id);
  entry["name"] = std::move(name);
  entry["kind"] = std::move(kind);
  entry["enabled"] = enabled;
  entry["providerId"] = std::move(provider);
  entry["logo"] = std::move(logo);
  return entry;
}

// A complaint about one key, worded like the command layer's own.
Error refused_key(std::string_view key, std::string_view complaint) { return fail(fmt::format("{} `{}`", complaint, key)); }

// The second-to-last label of the endpoint's lower-cased host, when it is a valid key.
std::string icon_key(const ApiConnection& c) {
  if (marks_onepassword(c.document)) return "1password";
  auto url = http::parse_web_url(c.endpoint);
  if (!url || url->host.empty()) return "";
  std::string host = url->host;
  // Lowering comes before the check at the end, since is_provider_id refuses capital letters.
  for (char& ch : host)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  const std::size_t last = host.rfind('.');
  if (last == std::string::npos) return "";
  // For "api.notion.com" the last dot is at 10 and the one before at 3, so the key is the 6
  // characters from 4: "notion". With "notion.com" there is no earlier dot and the key starts at
  // 0. A host that begins with its only dot finds that same dot again, which the test against last
  // catches; the key is then empty and refused.
  const std::size_t before = host.rfind('.', last == 0 ? 0 : last - 1);
  const std::size_t start = before == std::string::npos || before >= last ? 0 : before + 1;
  std::string key = host.substr(start, last - start);
  return is_provider_id(key) ? key : "";
}

}  // namespace

// The match is exact and case-sensitive: "Settings" gives false.
bool is_settings_or_workspace_window(std::string_view label) { return label == "settings" || label == "workspace"; }

// Lists the configured MCP servers first and the saved connections after them. The "mcp:" and
// "api:" prefixes keep a server and a connection with the same name or id apart. A failure in any
// of the three sources fails the whole list.
Result<OrderedJson> connector_catalog(std::string_view apps_catalog) {
  auto text = mcp::read_mcp_config(app_data_dir());
  if (!text) return std::move(text).error();
  auto servers = mcp::parse_mcp_config(*text);
  if (!servers) return std::move(servers).error();
  OrderedJson out = OrderedJson::array();
  for (const auto& [name, server] : *servers)
    out.push_back(catalog_entry("mcp:" + name, name, "mcp", server.is_enabled(), nullptr, nullptr));

  auto catalog = parse_ordered_json_or_discarded(apps_catalog);
  if (catalog.is_discarded()) return fail("The bundled app catalog could not be read.");
  // Valid JSON without an "apps" array isn't an error: the list stays empty, and connections are
  // still listed, without logos.
  OrderedJson apps = OrderedJson::array();
  if (catalog.is_object())
    if (auto it = catalog.find("apps"); it != catalog.end() && it->is_array()) apps = *it;

  auto connections = load_connectors();
  if (!connections) return std::move(connections).error();
  for (const auto& c : *connections) {
    OrderedJson provider = nullptr, logo = nullptr;
    // A candidate can come from the app catalog, so its form is checked before use. If it fails,
    // provider and logo both stay null.
    if (auto candidate = provider_candidate(c, apps); candidate && is_provider_id(*candidate)) {
      provider = *candidate;
      logo = app_logo(apps, *candidate);
    }
    out.push_back(catalog_entry("api:" + c.id, c.name, listed_kind(c.kind), c.enabled, std::move(provider),
                                std::move(logo)));
  }
  return out;
}

// Fields are read in a fixed order and the first problem is returned, so a caller sees one
// complaint at a time. Unknown keys are ignored, and the texts are checked for type only: an empty
// name or an unfamiliar kind gets through here.
Result<ApiConnection> read_connection_argument(const OrderedJson& value) {
  if (!value.is_object()) return fail("expected an object");
  ApiConnection c;
  struct TextField {
    const char* key;
    std::string* out;
    bool required;
  };
  const TextField texts[] = {{"id", &c.id, true},         {"name", &c.name, true}, {"kind", &c.kind, true},
                             {"endpoint", &c.endpoint, true}, {"auth", &c.auth, true}, {"authName", &c.auth_name, false}};
  // Each row ties a key to the field of c it fills. Only authName may be left out; if present it
  // must still be text, so a null there is refused, unlike a null "oauth" or "policies".
  for (const auto& [key, out, required] : texts) {
    auto it = value.find(key);
    if (it == value.end()) {
      if (required) return refused_key(key, "missing field");
      continue;
    }
    if (!it->is_string()) return refused_key(key, "expected a string for");
    *out = it->get<std::string>();
  }
  auto enabled = value.find("enabled");
  if (enabled == value.end()) return refused_key("enabled", "missing field");
  if (!enabled->is_boolean()) return refused_key("enabled", "expected true or false for");
  c.enabled = enabled->get<bool>();
  // The document has to be present but may be any JSON value, null included.
  auto document = value.find("document");
  if (document == value.end()) return refused_key("document", "missing field");
  c.document = *document;
  if (auto settings = value.find("oauth"); settings != value.end() && !settings->is_null()) {
    auto config = oauth::read_config(*settings);
    if (!config) return refused_key("oauth", "unreadable OAuth settings in");
    c.oauth = std::move(config).value();
  }
  // Missing and null both leave the policies empty. A single policy that isn't text refuses the
  // whole argument.
  if (auto policies = value.find("policies"); policies != value.end() && !policies->is_null()) {
    if (!policies->is_object()) return refused_key("policies", "expected an object for");
    for (const auto& [operation, policy] : policies->items()) {
      if (!policy.is_string()) return refused_key("policies", "expected texts in");
      c.policies[operation] = policy.get<std::string>();
    }
  }
  return c;
}

Result<OrderedJson> connector_view(const settings::Credentials& store, std::string_view id,
                                   std::uint64_t now_unix_secs) {
  auto found = find_connector(id);
  if (!found) return std::move(found).error();
  auto view = describe_connector_operations(std::move(found).value(), store, now_unix_secs);
  if (!view) return std::move(view).error();
  return connector_view_object(std::move(view).value());
}

// Checks an MCP connection and returns its view as JSON text. The connection is read before and
// after the check, because the user may edit or delete it while the check is suspended. The id is
// taken by value so that it outlives the suspensions.
Task<Result<std::string>> probe_mcp_connection(std::string id, McpCheckServices services, AsyncRuntime& runtime) {
  // The lambda owns a copy of the id and is handed over without being moved, so the same one
  // serves both reads.
  auto find = [id] { return find_connector(id); };
  auto finding = runtime.run_blocking(find);
  auto found = co_await std::move(finding);
  if (!found) co_return std::move(found).error();
  if (found->kind != "mcp") co_return fail("Choose an MCP connection to discover tools.");
  // The snapshot is JSON text, so the later comparison covers all the fields that
  // api_connection_json writes.
  const std::string checked = dump_json(api_connection_json(*found));
  // Copied before services is moved into the check below; the description at the end still needs
  // the store.
  const settings::Credentials store = services.store;
  auto checking = check_mcp_credentials(*found, std::move(services));
  auto session = co_await std::move(checking);
  if (!session) co_return std::move(session).error();
  // The open peer has no further use after the check, so it is cancelled and released before the
  // second read.
  if (session->peer) {
    session->peer->cancel();
    session->peer.reset();
  }
  auto finding_again = runtime.run_blocking(find);
  auto again = co_await std::move(finding_again);
  if (!again) co_return std::move(again).error();
  // Without this test, results obtained with the old settings would be reported for the new ones.
  if (dump_json(api_connection_json(*again)) != checked)
    co_return fail("The MCP connection changed during discovery. Check it again.");
  ApiConnection current = std::move(again).value();
  // Describing reads the credential store, so it runs as blocking work with its own copies of
  // store and connection. The clock gives milliseconds; dividing turns 5999 into 5 seconds.
  auto describe = [store, current] { return describe_connector_operations(current, store, now_unix_ms() / 1000); };
  auto describing = runtime.run_blocking(std::move(describe));
  auto view = co_await std::move(describing);
  if (!view) co_return std::move(view).error();
  co_return connector_view_json(std::move(view).value());
}

// Signs a connection out of OAuth. The result of begin_credential_change is kept until the
// function returns, so it spans all the steps below. A running sign-in is taken off the list and
// asked to stop before the stored credential is removed.
Result<void> drop_oauth_state(const settings::Credentials& store, std::string_view id) {
  if (!is_connection_id(id)) return fail("Invalid OAuth connection ID.");
  auto change = begin_credential_change(id);
  if (!change) return std::move(change).error();
  oauth::SignIns sign_ins;
  if (auto running = sign_ins.remove(id); running && running->cancel) running->cancel->request();
  oauth::clear_sign_in_error(id);
  // The revision is bumped whether or not the removal that follows succeeds.
  oauth::Revisions revisions;
  revisions.bump(id);
  // Removing is best effort, as every chunked removal is: a store that refuses keeps its
  // entries until the next sign-out or delete.
  (void)delete_oauth_credential(store, id);
  return ok();
}

// Removes secrets first and the connection's own row last. The steps aren't one transaction: a
// failure leaves the earlier removals done, but the row is still there, so the connection stays
// listed and the deletion can be run again.
Result<void> delete_connection(const settings::Credentials& store, std::string_view id) {
  auto found = find_connector(id);
  if (!found) return std::move(found).error();
  if (auto r = delete_connector_credential(store, id); !r) return r;
  if (auto r = drop_oauth_state(store, id); !r) return r;
  if (auto r = delete_mcp_credential(store, id); !r) return r;
  auto db = open_connectors_db();
  if (!db) return std::move(db).error();
  // The table may not exist yet in this database, and SQLite fails a DELETE on a missing table.
  if (auto r = ensure_permissions_table(*db); !r) return r;
  if (!db->run("DELETE FROM integration_tool_permissions WHERE connection_id=?1", std::string(id)))
    return fail("Could not remove local tool permissions.");
  // The owned-resources table isn't created here, so its presence is looked up first. SELECT
  // EXISTS yields one row holding 0 or 1, which is why a missing row is treated as an error and
  // not as "no table".
  auto exists = db->prepare(
      "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type='table' AND name='integration_owned_resources')");
  if (!exists) return fail("Could not inspect integration resources.");
  auto row = exists->step();
  if (!row || !*row) return fail("Could not inspect integration resources.");
  if (exists->int64(0) != 0)
    if (!db->run("DELETE FROM integration_owned_resources WHERE account_id=?1", std::string(id)))
      return fail("Could not remove owned resource metadata.");
  return db->run("DELETE FROM connections WHERE id=?1", std::string(id));
}

// The three values are found independently: a connection with a fresh token can also have a
// sign-in pending. The error is null when none is recorded.
Result<OrderedJson> connector_oauth_state(const settings::Credentials& store, std::string_view id,
                                          std::uint64_t now_unix_secs) {
  auto found = find_connector(id);
  if (!found) return std::move(found).error();
  OrderedJson out = OrderedJson::object();
  out["connected"] = oauth_token_fresh(store, *found, now_unix_secs);
  oauth::SignIns sign_ins;
  out["pending"] = sign_ins.contains(id);
  auto error = oauth::last_sign_in_error(id);
  out["error"] = error ? OrderedJson(*error) : OrderedJson(nullptr);
  return out;
}

Result<OrderedJson> integration_account_views(const settings::Credentials& store, std::uint64_t now_unix_secs) {
  auto connections = load_connectors();
  if (!connections) return std::move(connections).error();
  OrderedJson out = OrderedJson::array();
  for (auto& c : *connections) {
    if (!is_integration_app_connector(c)) continue;
    // The connection is moved out of the loaded list, so c must not be read after this call.
    auto view = describe_connector_operations(std::move(c), store, now_unix_secs);
    if (!view) return std::move(view).error();
    out.push_back(connector_view_object(std::move(view).value()));
  }
  return out;
}

// Gives one icon entry per key for the enabled connections. Integration-app connections are
// gathered first, so they win when another connection has the same key. The pointers lead into the
// loaded list, which must not change while they are used.
Result<OrderedJson> integration_icons() {
  auto connections = load_connectors();
  if (!connections) return std::move(connections).error();
  std::vector<const ApiConnection*> ordered;
  for (const auto& c : *connections)
    if (c.enabled && is_integration_app_connector(c)) ordered.push_back(&c);
  for (const auto& c : *connections)
    if (c.enabled && !is_integration_app_connector(c)) ordered.push_back(&c);
  std::set<std::string> seen;
  OrderedJson out = OrderedJson::array();
  for (const ApiConnection* c : ordered) {
    std::string key = icon_key(*c);
    // Trimming before the cut keeps outer spaces from using up the 80 characters.
    std::string name = cut_chars(trim(c->name), 80);
    // One key space: a connection without a host is known by its name.
    if (!seen.insert(key.empty() ? to_lower(name) : key).second) continue;
    // The key may be empty here: a connection known by its name is remembered under the
    // lower-cased name, yet its entry carries the empty key. One named "Notion" without a usable
    // host is thus skipped if the key "notion" came earlier.
    OrderedJson entry = OrderedJson::object();
    entry["key"] = std::move(key);
    entry["name"] = std::move(name);
    out.push_back(std::move(entry));
  }
  return out;
}

}  // namespace qv::connectors
