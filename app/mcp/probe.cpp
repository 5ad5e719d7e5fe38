/*
 * Probes the configured MCP servers concurrently and folds the outcomes into one result.
 * `probe_mcp_servers` starts one `probe_mcp_server` task per server, and each resolves its
 * secrets, connects and lists tools into a `ServerOutcome`. Once all have reported, a single loop
 * walks the servers in configuration order, so statuses, errors and route positions don't depend
 * on which server answered first. `take_tools` must see a server's position before that server is
 * appended. `mcp_statuses` runs the same probe for the front end and keeps just the status rows.
 */
#include "app/mcp/probe.h"

#include <algorithm>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/ipc/commands.h"
#include "app/mcp/tool_rules.h"
#include "app/settings/credentials.h"
#include "app/settings/stored_keys.h"
#include "app/settings/secrets.h"

namespace qv::mcp {
namespace {

// One server's probe: not probed (disabled), failed, or connected.
struct ServerOutcome {
  // Starts as `failed`, so an early return needs to set only `error`, and the default outcome left
  // by an exception also counts as a failure.
  enum class Kind { disabled, failed, connected } kind = Kind::failed;
  std::string error;
  std::unique_ptr<McpClientSession> session;
  std::vector<OrderedJson> tools;
  // The resolved, non-empty env and header values, kept so that error texts can be redacted.
  std::vector<std::string> secrets;
};

// Resolves the values one after another and stops at the first failure, so the caller gets either
// a complete map or an error. The reference parameters must outlive every suspension, which holds
// because `probe_mcp_server` awaits the call while its own frame owns them.
Task<Result<std::map<std::string, std::string>>> resolve_values(const std::string& server,
                                                                  const std::map<std::string, std::string>& values,
                                                                  const ProbeEnvironment& environment) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : values) {
    if (is_op_reference(value)) {
      Result<std::string> secret = Error("1Password is not available.");
      if (environment.secrets != nullptr) {
        std::string reference = trim(value);
        secret = co_await environment.secrets->op_read(std::move(reference));
      }
      if (!secret) co_return secret.error();
      out[key] = std::move(*secret);
    } else {
      auto secret = resolve_env_reference(value, server, key, environment);
      if (!secret) co_return secret.error();
      out[key] = std::move(*secret);
    }
  }
  co_return out;
}

// Takes its arguments by value because the task is spawned and outlives the loop step that created
// it. Failures come back as an outcome with a message, not as an exception, so one unreachable
// server doesn't disturb the others.
Task<ServerOutcome> probe_mcp_server(std::string name, ServerConfig config, ProbeEnvironment environment) {
  ServerOutcome outcome;
  if (!config.is_enabled()) {
    outcome.kind = ServerOutcome::Kind::disabled;
    co_return outcome;
  }
  auto env = co_await resolve_values(name, config.env, environment);
  if (!env) {
    outcome.error = env.error().message;
    co_return outcome;
  }
  auto headers = co_await resolve_values(name, config.headers, environment);
  if (!headers) {
    outcome.error = headers.error().message;
    co_return outcome;
  }
  // Collected before `env` and `headers` are moved into the connection, since the redaction below
  // still needs the values. Empty values are left out because they hold no text to hide.
  for (const auto* values : {&*env, &*headers})
    for (const auto& [key, value] : *values)
      if (!value.empty()) outcome.secrets.push_back(value);
  ConnectOptions options{.clock = environment.clock};
  auto session = co_await connect_mcp_server(config, std::move(*env), std::move(*headers), std::move(options));
  if (!session) {
    outcome.error = redact_mcp_error(session.error().message, outcome.secrets);
    co_return outcome;
  }
  // Two layers of failure: an empty outer value means the time limit passed, while an inner error
  // is the server's own answer and may quote a secret, so only that one is redacted.
  auto listed = co_await limit_tool_discovery(**session, environment.clock);
  if (!listed) {
    outcome.error = "MCP tool discovery timed out.";
    co_return outcome;
  }
  if (!*listed) {
    outcome.error = redact_mcp_error("Could not list tools: " + listed->error().message, outcome.secrets);
    co_return outcome;
  }
  outcome.kind = ServerOutcome::Kind::connected;
  outcome.session = std::move(*session);
  outcome.tools = std::move(**listed);
  co_return outcome;
}

// Gives an empty string when the key is missing or its value isn't a string, so malformed server
// data doesn't throw.
std::string tool_text(const OrderedJson& tool, const char* key) {
  auto it = tool.find(key);
  return it != tool.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The server's tools into definitions, routes, status names and interface facts.
void take_tools(const std::string& name, ServerOutcome& outcome, McpLiveServer& live, std::size_t position,
                McpProbeResult& result, McpServerStatus& row) {
  // The order of checks matters. The first tool to claim an offered name keeps it, also across
  // servers. A blocked tool is dropped before it claims a route or records interface facts.
  for (const auto& tool : outcome.tools) {
    if (!tool.is_object()) continue;
    std::string tool_name = tool_text(tool, "name");
    std::string offered = offered_tool_name(name, tool_name);
    if (result.routes.contains(offered)) continue;
    const auto& blocked = live.rules.blocked_tools;
    if (std::find(blocked.begin(), blocked.end(), tool_name) != blocked.end()) continue;
    if (auto facts = read_mcp_app_meta(tool)) {
      bool app_only = facts->app_only;
      live.app_tools[tool_name] = std::move(*facts);
      // An app-only tool is routed so that its interface can call it, but it is neither offered as
      // a definition nor added to the row, so `toolCount` leaves it out.
      if (app_only) {
        result.routes[offered] = McpToolRoute{position, tool_name};
        continue;
      }
    }
    auto description = tool.find("description");
    std::string text = description != tool.end() && description->is_string() ? description->get<std::string>()
                                                                               : std::string("MCP tool");
    auto schema = tool.find("inputSchema");
    // The 500 limit applies to the server's own text, not to the prefix naming the server. A tool
    // without `inputSchema` gets an empty object.
    OrderedJson definition = {
        {"name", offered},
        {"description", fmt::format("External MCP tool from {}: {}", name, cut_chars(text, 500))},
        {"input_schema", schema != tool.end() ? *schema : OrderedJson::object()}};
    result.offered.push_back(std::move(definition));
    result.routes[offered] = McpToolRoute{position, tool_name};
    row.tools.push_back(tool_name);
  }
}

using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t)>;

}  // namespace

// `error` is written as null rather than left out, so each row has the same keys.
OrderedJson McpServerStatus::to_json() const {
  return {{"name", name},
          {"enabled", enabled},
          {"state", state},
          {"toolCount", tools.size()},
          {"tools", tools},
          {"error", error ? OrderedJson(*error) : OrderedJson(nullptr)}};
}

namespace {

class StoredProbeSecrets : public ProbeSecrets {
 public:
  StoredProbeSecrets(settings::Credentials credentials, AsyncRuntime* runtime)
      : credentials_(std::move(credentials)), runtime_(runtime) {}
  Result<std::optional<std::string>> read_credential(const std::string& entry) const override {
    return settings::read_split_secret(credentials_, entry);
  }
  Task<Result<std::string>> op_read(std::string reference) const override {
    // Without a runtime there is no pool to run `op` on, so the call fails at once instead of
    // dereferencing null.
    if (runtime_ == nullptr) co_return fail("1Password is not available.");
    co_return co_await settings::op_read(*runtime_, std::move(reference));
  }

 private:
  const settings::Credentials credentials_;
  AsyncRuntime* runtime_;
};

}  // namespace

std::shared_ptr<const ProbeSecrets> stored_probe_secrets(settings::Credentials credentials, AsyncRuntime* runtime) {
  return std::make_shared<const StoredProbeSecrets>(std::move(credentials), runtime);
}

// A failed store read, a missing entry and an empty entry all end in the same "is not set" error.
Result<std::string> resolve_env_reference(std::string_view value, std::string_view server, std::string_view key,
                                          const ProbeEnvironment& environment) {
  auto name = env_reference_name(value);
  if (!name) return Error("Expected ${NAME} environment reference.");
  // The process environment wins over the store. A variable that is set but empty still counts as
  // found and gives an empty string; one that isn't valid UTF-8 is passed over.
  if (const char* v = std::getenv(name->c_str()); v && is_valid_utf8(v)) return std::string(v);
  // The stored entry is read only when NAME is the one derived from this server and key, so a
  // configuration can't name another server's entry and receive its secret.
  if (*name == mcp_env_secret_name(server, key) && environment.secrets != nullptr) {
    auto stored = environment.secrets->read_credential("mcp-env-" + *name);
    if (stored && *stored && !(*stored)->empty()) return std::move(**stored);
  }
  return Error(fmt::format("Environment variable {} is not set.", *name));
}

std::optional<std::string> mcp_app_tools_log_line(std::string_view server,
                                                  const std::map<std::string, McpAppTool>& tools) {
  if (tools.empty()) return std::nullopt;
  std::vector<std::string> entries;
  for (const auto& [name, facts] : tools)
    entries.push_back(fmt::format("{} → {}{}", name, facts.resource_uri, facts.app_only ? " (app only)" : ""));
  std::sort(entries.begin(), entries.end());
  return fmt::format("MCP Apps: {} declares {} interface tool(s): {}", server, tools.size(),
                     fmt::join(entries, ", "));
}

Task<McpProbeResult> probe_mcp_servers(ServerMap servers, ProbeEnvironment environment) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::string> names;
  for (const auto& [name, config] : servers) names.push_back(name);
  // Sized up front so that each completion handler writes its own slot and the vector never
  // reallocates under them. Handlers share ownership of it and of the channel, so both stay valid
  // even if this coroutine is destroyed first.
  auto outcomes = std::make_shared<std::vector<ServerOutcome>>(names.size());
  // Every task sends exactly once, so this capacity means `try_send` can't fail for lack of room
  // and leave the loop below waiting.
  auto done = std::make_shared<Done>(executor, names.size() + 1);
  std::size_t index = 0;
  for (const auto& [name, config] : servers) {
    auto task = probe_mcp_server(name, config, environment);
    asio::co_spawn(executor, std::move(task), [outcomes, done, index](std::exception_ptr error, ServerOutcome outcome) {
      if (error) outcome.error = "The MCP probe stopped unexpectedly.";
      (*outcomes)[index] = std::move(outcome);
      done->try_send(boost::system::error_code{}, index);
    });
    ++index;
  }
  // Counts completions without looking at which index arrived; the results are read from the slots
  // afterwards.
  for (std::size_t i = 0; i < names.size(); ++i) co_await done->async_receive(asio::use_awaitable);

  McpProbeResult result;
  const auto& apps = environment.apps ? *environment.apps : load_apps_catalog_rules();
  index = 0;
  // Walks the same map in the same order as the spawning loop, which is what makes `index` match a
  // server to its slot.
  for (const auto& [name, config] : servers) {
    ServerOutcome& outcome = (*outcomes)[index++];
    McpServerStatus row;
    row.name = name;
    switch (outcome.kind) {
      case ServerOutcome::Kind::disabled:
        row.enabled = false;
        row.state = "disabled";
        break;
      case ServerOutcome::Kind::failed:
        result.errors.push_back(fmt::format("MCP {}: {}", name, outcome.error));
        row.state = "error";
        row.error = outcome.error;
        break;
      case ServerOutcome::Kind::connected: {
        McpLiveServer live;
        live.rules = config.url ? app_rules_for_url(trim(*config.url), apps) : AppRules{};
        live.name = name;
        live.config = config;
        live.secrets = outcome.secrets;
        // `result.servers.size()` is the position this server is about to take. With a disabled
        // server first and a connected one second, the connected one gets position 0, not 1.
        // Appending `live` before this call would shift its routes by one.
        take_tools(name, outcome, live, result.servers.size(), result, row);
        if (auto line = mcp_app_tools_log_line(name, live.app_tools)) append_app_log(*line);
        live.session = std::move(outcome.session);
        result.servers.push_back(std::move(live));
        row.state = "connected";
        break;
      }
    }
    result.statuses.push_back(std::move(row));
  }
  // Runs after the loop because it works on the offered tools of all servers together.
  connector_tool_definitions(result.offered, result.catalog);
  co_return result;
}

// The window is checked before the text is parsed, so a refused window starts no process and opens
// no connection. A server that fails to connect is a row with an error; only a refused window or
// an unparsable text fails the whole command.
Task<Result<OrderedJson>> mcp_statuses(std::string_view window, std::string text, ProbeEnvironment environment) {
  if (window != "settings" && window != "workspace") co_return Error(std::string(kOnlySettingsInspect));
  auto servers = parse_mcp_config(text);
  if (!servers) co_return servers.error();
  ServerMap parsed = std::move(*servers);
  auto result = co_await probe_mcp_servers(std::move(parsed), std::move(environment));
  OrderedJson rows = OrderedJson::array();
  for (const auto& row : result.statuses) rows.push_back(row.to_json());
  co_return rows;  // the result, and with it every session, ends here
}

void register_commands(ipc::CommandRegistry& registry) {
  registry.async("mcp_statuses", {"text"},
                 [](const ipc::Caller& caller, settings::StoredKeys& keys,
                    std::string text) -> Task<Result<OrderedJson>> {
                   ProbeEnvironment environment;
                   environment.secrets = stored_probe_secrets(keys.credentials(), &caller.runtime());
                   // The label is copied into this coroutine's frame because `mcp_statuses` takes
                   // a view, which must stay valid across its suspensions.
                   std::string window(caller.label());
                   co_return co_await mcp_statuses(window, std::move(text), std::move(environment));
                 });
}

}  // namespace qv::mcp
