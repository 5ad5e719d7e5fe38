/*
 * Connects to a saved MCP connection, discovers its tools and builds the session and catalog that
 * later calls rely on. Credentials are resolved first, then the server is connected, its tools are
 * listed and each tool is validated and rewritten into a catalog entry. The connection's save
 * generation is read before, between and after the slow steps, so a save made meanwhile discards
 * the result. A finished catalog goes into a process-wide cache keyed by connection id and guarded
 * by an account fingerprint. The functions at the end read that cache to describe tools without
 * connecting again.
 */
#include "app/connectors/mcp_check.h"

#include <cstdlib>
#include <filesystem>
#include <set>

#include <fmt/format.h>

#include "app/connectors/connectors_db.h"
#include "app/connectors/mcp_settings.h"
#include "app/core/base64.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/core/text.h"
#include "app/core/thread_annotations.h"
#include "app/core/utf8.h"
#include "app/mcp/probe.h"
#include "app/mcp/tool_rules.h"
#include "app/settings/secrets.h"

namespace qv::connectors {
namespace {

// A catalog together with the fingerprint of the account it was discovered for, so that it is not
// shown for a connection whose fingerprint has changed since.
struct CachedTools {
  std::string fingerprint;
  std::vector<OrderedJson> tools;
};

// Holds one catalog per connection id; a later discovery replaces the earlier one. The mutex
// covers each access, and `get` returns a copy, so callers may alter the entries without touching
// the cache.
class ToolCache {
 public:
  void put(const std::string& id, CachedTools entry) {
    MutexLock lock(mu_);
    entries_[id] = std::move(entry);
  }
  std::vector<OrderedJson> get(const std::string& id, const std::string& fingerprint) {
    MutexLock lock(mu_);
    auto it = entries_.find(id);
    // An unknown id and an outdated fingerprint both read as no tools, and the outdated entry
    // stays until the next `put`.
    if (it == entries_.end() || it->second.fingerprint != fingerprint) return {};
    return it->second.tools;
  }

 private:
  Mutex mu_;
  std::map<std::string, CachedTools> entries_ GUARDED_BY(mu_);
};

ToolCache& mcp_tool_cache() {
  // The object is never destroyed, so code that still runs during program exit cannot meet a dead
  // cache.
  static ToolCache* cache = new ToolCache();  // kept until exit
  return *cache;
}

// Keeps three states apart: true, false and not stated. A hint of the wrong type, such as the
// string "true", counts as not stated. `tool` must be an object, which the name check in the
// discovery loop establishes before this is called.
std::optional<bool> hint(const OrderedJson& tool, const char* key) {
  auto annotations = tool.find("annotations");
  if (annotations == tool.end() || !annotations->is_object()) return std::nullopt;
  auto v = annotations->find(key);
  if (v == annotations->end() || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

OrderedJson or_null(std::optional<bool> v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// The named credentials: a missing entry is an empty object.
Result<std::map<std::string, std::string>> named_credentials(const settings::Credentials& store, std::string_view id) {
  std::map<std::string, std::string> out;
  auto text = read_mcp_credential(store, id);
  if (!text) return out;
  auto parsed = parse_ordered_json(*text, "MCP credentials");
  // The parse error is replaced by a fixed sentence, so no part of the stored text can reach the
  // message.
  if (!parsed || !parsed->is_object()) return fail("The saved MCP credentials are unreadable.");
  for (const auto& [name, value] : parsed->items()) {
    if (!value.is_string()) return fail("The saved MCP credentials are unreadable.");
    out[name] = value.get<std::string>();
  }
  return out;
}

// Replaces secret placeholders with saved credentials and environment references with the
// variables' values, and stops at the first one that cannot be filled. The error names the missing
// credential or variable but never a value.
Result<std::map<std::string, std::string>> resolve(const std::map<std::string, std::string>& values,
                                                   const std::map<std::string, std::string>& named) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : values) {
    if (auto name = is_secret_placeholder(value)) {
      auto it = named.find(*name);
      // A credential saved as empty counts as not entered, whereas an environment variable that is
      // set but empty is accepted below.
      if (it == named.end() || it->second.empty()) return fail(fmt::format("Enter the MCP credential {} in Settings.", *name));
      out[key] = it->second;
    } else if (auto env = mcp::env_reference_name(value)) {
      const char* set = std::getenv(env->c_str());
      if (set == nullptr) return fail(fmt::format("Environment variable {} is not set.", *env));
      out[key] = set;
    }
  }
  return out;
}

}  // namespace

McpCheckServices program_mcp_check_services(AsyncRuntime& runtime, settings::Credentials store) {
  McpCheckServices services;
  services.store = std::move(store);
  // Only the address is kept, so the runtime must outlive every check made with these services.
  services.runtime = &runtime;
  return services;
}

// Both parameters are taken by value because the coroutine suspends several times, and references
// could outlive the caller's objects.
Task<Result<McpSession>> check_mcp_credentials(ApiConnection connection, McpCheckServices services) {
  if (!connection.enabled) co_return fail("Enable this MCP connection before checking it.");
  // This first generation is the reference for the two later comparisons and is finally stored in
  // the session, where the access check before each call compares it again.
  auto generation = connection_save_guard(connection.id);
  if (!generation) co_return std::move(generation).error();
  auto config = check_mcp_settings(connection);
  if (!config) co_return std::move(config).error();
  // The settings never hold the URL: an HTTP connection is reached at its endpoint.
  if (!config->command) {
    // The second argument is true when authentication or a configured header would travel with the
    // requests to this URL.
    auto url = check_mcp_url(connection.endpoint, connection.auth != "none" || !config->headers.empty());
    if (!url) co_return std::move(url).error();
    config->url = url->text;
  }
  auto named = named_credentials(services.store, connection.id);
  if (!named) co_return std::move(named).error();
  auto env = resolve(config->env, *named);
  if (!env) co_return std::move(env).error();
  auto headers = resolve(config->headers, *named);
  if (!headers) co_return std::move(headers).error();
  std::vector<std::string> credentials;
  // Collects the resolved values so that the catalog can be searched for them later. Empty ones
  // are possible, from an empty environment variable, and are skipped.
  for (const auto* values : {&*env, &*headers})
    for (const auto& [key, value] : *values)
      if (!value.empty()) credentials.push_back(value);

  // A server started by a command takes no authentication header; it receives its secrets through
  // the environment only.
  if (!config->command && connection.auth != "none") {
    std::string secret;
    if (connection.auth == "oauth") {
      oauth::TokenServices token_services{services.store, services.clock, services.oauth};
      auto token = co_await oauth::connector_oauth_token(connection, std::move(token_services));
      if (!token) co_return std::move(token).error();
      secret = std::move(token).value();
    } else {
      auto stored = read_connector_credential(services.store, connection.id);
      if (!stored) co_return fail("Enter this MCP connection's credential in Settings.");
      secret = std::move(*stored);
      // A 1Password reference is read where it is used, as web-API requests read it.
      if (settings::is_op_reference(secret)) {
        if (services.runtime == nullptr) co_return fail("Could not run the 1Password CLI: no reader was given");
        auto read = co_await settings::op_read(*services.runtime, trim(secret));
        if (!read) co_return std::move(read).error();
        secret = std::move(read).value();
      }
    }
    std::string header_name = "Authorization", header_value;
    if (connection.auth == "basic") {
      // Only the presence of a colon is checked, since the encoded form needs one to separate the
      // two parts: "ada:pw" becomes "Basic YWRhOnB3".
      if (secret.find(':') == std::string::npos) co_return fail("Enter username:password for Basic authentication.");
      header_value = "Basic " + base64_encode(secret);
    } else if (connection.auth == "header") {
      header_name = connection.auth_name;
      header_value = secret;
    } else {
      header_value = "Bearer " + secret;
    }
    // HTTP header names ignore case but the map's keys do not, so a configured "authorization"
    // would sit beside "Authorization" and both would be sent. The comparison in lower case
    // catches this.
    for (const auto& [name, value] : *headers)
      if (ascii_lower(name) == ascii_lower(header_name)) co_return fail("The authentication header is configured twice.");
    (*headers)[header_name] = header_value;
    credentials.push_back(secret);
  }

  mcp::ConnectOptions options{.clock = services.clock, .http_test = services.mcp_http_test};
  auto peer = co_await mcp::connect_mcp_server(*config, *env, *headers, options);
  if (!peer)
    co_return fail(
        "MCP connection failed. Check its transport, credentials and OAuth status; secrets were omitted from diagnostics.");
  // Connecting may have taken a while. If the connection was saved meanwhile, the peer was opened
  // with old credentials and is not used for discovery.
  auto second = connection_save_guard(connection.id);
  if (!second) co_return std::move(second).error();
  if (*second != *generation) co_return fail("MCP credentials changed while connecting. Check the connection again.");
  auto listed = co_await mcp::limit_tool_discovery(**peer, services.clock);
  // The result has two layers: the outer one fails when the time limit is reached, the inner one
  // when the listing itself failed.
  if (!listed) co_return fail("MCP discovery timed out.");
  if (!*listed) co_return fail("Could not discover MCP tools. Credentials were omitted from diagnostics.");
  const std::vector<OrderedJson>& tools = **listed;
  if (tools.size() > kMaxMcpTools) co_return fail("The MCP server exposed more than 20,000 tools.");

  McpSession session;
  session.rules = services.apps ? mcp::app_rules_for_url(connection.endpoint, *services.apps)
                                : mcp::app_rules_for_url(connection.endpoint);
  std::set<std::string> seen;
  std::size_t total = 0;
  for (const auto& tool : tools) {
    // The end iterator stands in for a tool that is not an object and is never dereferenced; such
    // a tool gets an empty name and is refused below.
    auto name_value = tool.is_object() ? tool.find("name") : tool.end();
    const std::string name =
        tool.is_object() && name_value != tool.end() && name_value->is_string() ? name_value->get<std::string>() : "";
    // The order matters: `insert` runs only for a name that passed the length tests, and its
    // result reveals a duplicate. One bad name rejects the whole catalog, even if it belongs to a
    // tool that would be blocked.
    if (name.empty() || name.size() > kMaxMcpToolNameBytes || !seen.insert(name).second)
      co_return fail("MCP tool names must be unique and contain 1–500 bytes.");
    const auto& blocked = session.rules.blocked_tools;
    // A blocked tool is left out of the catalog and does not count towards its size.
    if (std::find(blocked.begin(), blocked.end(), name) != blocked.end()) continue;
    if (auto facts = mcp::read_mcp_app_meta(tool)) session.app_tools[name] = std::move(*facts);
    const auto read_only = hint(tool, "readOnlyHint");
    const auto destructive = hint(tool, "destructiveHint");
    auto description = tool.find("description");
    const std::string text =
        description != tool.end() && description->is_string() ? description->get<std::string>() : "MCP tool";
    auto policy = connection.policies.find(name);
    auto schema = tool.find("inputSchema");
    OrderedJson entry = OrderedJson::object();
    // The entry carries two names: "name" is derived from the connection id and the server's name,
    // while "operation" keeps the server's own, which is also the key for saved policies.
    entry["name"] = mcp::mcp_tool_name(connection.id, name);
    entry["operation"] = name;
    // A policy saved for this tool wins over the default derived from the server's hints.
    entry["policy"] = policy != connection.policies.end() ? policy->second : mcp::default_mcp_tool_policy(read_only, destructive);
    // For connection "Docs", tool "search" and text "Find pages" this gives "Docs / search: Find
    // pages". Only the server's text is cut, not the prefix.
    entry["description"] = fmt::format("{} / {}: {}", connection.name, name, cut_chars(text, kMaxMcpToolDescriptionChars));
    entry["input_schema"] = schema != tool.end() && schema->is_object() ? *schema : OrderedJson::object();
    entry["group"] = mcp::mcp_tool_risk_class(read_only, destructive, name);
    entry["readOnly"] = or_null(read_only);
    entry["destructive"] = or_null(destructive);
    const std::string written = dump_json(entry);
    // The limit counts the bytes of the rewritten entries as serialized, not of what the server
    // sent.
    total += written.size();
    if (total > kMaxMcpCatalogBytes) co_return fail("The MCP tool catalog exceeds 20 MB.");
    // Redaction serves as a search here: if it changes the text, one of the collected credentials
    // occurs in the entry. The whole discovery is then refused instead of publishing a masked
    // entry.
    if (mcp::redact_secret_forms(written, credentials) != written)
      co_return fail("The MCP server echoed a configured credential in its tool catalog. Discovery was rejected.");
    session.tools.push_back(std::move(entry));
  }
  // This must come before the cache is filled, or tools discovered with replaced credentials could
  // be stored.
  auto third = connection_save_guard(connection.id);
  if (!third) co_return std::move(third).error();
  if (*third != *generation) co_return fail("MCP credentials changed during discovery. Check the connection again.");
  if (auto line = mcp::mcp_app_tools_log_line(connection.name, session.app_tools)) append_app_log(*line);
  auto fingerprint = account_fingerprint(connection);
  if (!fingerprint) co_return std::move(fingerprint).error();
  // The cache is written only after every check has passed, so a failed discovery leaves an
  // earlier catalog in place. The session keeps its own copy of the tools.
  mcp_tool_cache().put(connection.id, CachedTools{*fingerprint, session.tools});

  session.name = connection.name;
  session.config = std::move(config).value();
  session.peer = std::move(*peer);
  session.credentials = std::move(credentials);
  session.generation = *generation;
  // The connection is moved last because its id, name and fingerprint are needed in the steps
  // above.
  session.connection = std::make_shared<const ApiConnection>(std::move(connection));
  co_return session;
}

// Gives an empty list until a check in this process has succeeded for the same fingerprint.
// Policies are taken from the connection passed in, not from the moment of discovery, and are
// written into the copy only.
std::vector<OrderedJson> describe_mcp_tools(const ApiConnection& connection) {
  auto fingerprint = account_fingerprint(connection);
  auto tools = mcp_tool_cache().get(connection.id, fingerprint ? *fingerprint : std::string());
  for (auto& tool : tools) tool["policy"] = mcp::mcp_tool_policy(connection.policies, tool["operation"].get<std::string>());
  return tools;
}

// A connection without a cached catalog is still listed, with its id and label but no tools.
std::vector<extension::McpConnectionNames> mcp_connection_names(const std::vector<ApiConnection>& connections) {
  std::vector<extension::McpConnectionNames> out;
  for (const auto& connection : connections) {
    if (connection.kind != "mcp") continue;
    extension::McpConnectionNames names;
    names.name = connection.id;
    names.label = connection.name;
    // The catalogue names no app in words; its logo is the app's own short name.
    if (auto logo = mcp::app_rules_for_url(connection.endpoint).logo; !logo.empty()) names.app_name = std::move(logo);
    for (const auto& tool : describe_mcp_tools(connection)) names.tools.push_back(tool["operation"].get<std::string>());
    out.push_back(std::move(names));
  }
  return out;
}

Result<std::vector<extension::McpConnectionNames>> saved_mcp_connection_names() {
  std::error_code ec;
  // The overload with an error code does not throw: a missing database, or one whose presence
  // cannot be determined, gives an empty list and not an error.
  if (!std::filesystem::exists(connectors_db_path(), ec)) return std::vector<extension::McpConnectionNames>();
  ASSIGN_OR_RETURN(auto connections, load_connectors());
  return mcp_connection_names(connections);
}

}  // namespace qv::connectors
