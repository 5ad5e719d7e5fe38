/*
 * Builds the command that runs one companion turn on a coding agent; nothing is started here. The
 * token goes into a file first, then the engine id picks one setup function, and that function
 * fills the shared EngineLaunch with arguments and environment, writing a configuration file when
 * the program reads one. Each setup describes the same hook program as an MCP server in the form
 * its program understands, and adds a model only when the turn names one. The first file system
 * error ends the preparation.
 */
#include "app/coding/cli_bridge.h"

#include <system_error>

#include <fmt/format.h>

#include "app/core/json.h"
#include "app/core/paths.h"
#include "app/platform/relay_socket.h"

namespace qv::coding {

namespace fs = std::filesystem;

namespace {

// Exclusion works by exact name, so a built-in tool must be listed here to be switched off in a
// Gemini run.
constexpr const char* kGeminiBuiltInTools[] = {
    "run_shell_command", "write_file", "replace", "read_file", "read_many_files", "glob",
    "search_file_content", "list_directory", "web_fetch", "google_web_search", "save_memory", "write_todos"};
// 900 seconds become 900000 ms for Claude Code, the Gemini CLI and OpenCode; Codex takes the
// seconds as they are.
constexpr int kToolTimeoutMs = kBridgeToolTimeoutSecs * 1000;

// Passes the path of the token file, not the token, so neither the command line nor the
// configuration contains the token itself.
OrderedJson bridge_args(const std::string& token_file) {
  return OrderedJson::array({"mcp", "--token-file", token_file});
}

// Option and value go in as two separate arguments, so "sonnet" gives "--model" then "sonnet".
// With an empty model the option is left out too, because an option without a value would swallow
// the next argument.
void add_model(std::vector<std::string>& args, const char* option, const std::string& model) {
  if (model.empty()) return;
  args.emplace_back(option);
  args.push_back(model);
}

Result<void> claude_setup(const BridgeTurn& turn, const std::string& hook, const std::string& token_file,
                          EngineLaunch& launch) {
  OrderedJson server = OrderedJson::object();
  server["type"] = "stdio";
  server["command"] = hook;
  server["args"] = bridge_args(token_file);
  OrderedJson config = OrderedJson::object();
  config["mcpServers"][std::string(kBridgeServerName)] = std::move(server);
  auto file = write_turn_file(turn.turn_folder, "mcp.json", config.dump());
  if (!file) return file.error();
  // The strict flag makes mcp.json the only source of MCP servers, and "mcp__quonvelli" allows
  // every tool of that server at once. This assignment replaces the whole list, so the model has
  // to be added after it.
  launch.args = {"-p", "--output-format", "stream-json", "--verbose", "--setting-sources", "", "--strict-mcp-config",
                 "--tools", "", "--allowedTools", "mcp__" + std::string(kBridgeServerName), "--no-session-persistence",
                 "--mcp-config", file->string()};
  add_model(launch.args, "--model", turn.model);
  // The user's own variables come first and the timeout last: start_engine_program applies them in
  // order, so a MCP_TOOL_TIMEOUT in the user's settings is overridden.
  launch.env = claude_settings_env();
  launch.env.emplace_back("MCP_TOOL_TIMEOUT", std::to_string(kToolTimeoutMs));
  return {};
}

// Codex needs no file in the turn folder beyond the token: everything is passed as "-c" overrides,
// while CODEX_HOME points at the app's own home, so the user's config.toml there is not read.
Result<void> codex_setup(const BridgeTurn& turn, const std::string& hook, const std::string& token_file,
                         EngineLaunch& launch) {
  auto home = prepare_codex_home();
  if (!home) return home.error();
  launch.env.emplace_back("CODEX_HOME", home->string());
  // Each override is a dotted key with a TOML value, such as
  // mcp_servers.quonvelli.command="/opt/hook", which is why strings go through quoted_override and
  // the number does not.
  const std::string prefix = "mcp_servers." + std::string(kBridgeServerName) + ".";
  launch.args = {"exec", "--json", "--skip-git-repo-check", "--ephemeral", "-s", "read-only",
                 "-c", prefix + "command=" + quoted_override(hook),
                 "-c", prefix + "args=[\"mcp\",\"--token-file\"," + quoted_override(token_file) + "]",
                 "-c", prefix + "default_tools_approval_mode=\"approve\"",
                 "-c", prefix + fmt::format("tool_timeout_sec={}", kBridgeToolTimeoutSecs)};
  // Codex starts its MCP servers with a cleared environment: the hook program gets back what
  // it needs to find the relay.
  std::string passed;
  for (std::string_view name : platform::relay_socket_env())
    passed += (passed.empty() ? "" : ",") + quoted_override(name);
  // The names arrive already quoted and joined by commas, so A and B give env_vars=["A","B"], and
  // no names give an empty list.
  launch.args.insert(launch.args.end(), {"-c", prefix + "env_vars=[" + passed + "]", "-c", "approval_policy=\"never\""});
  add_model(launch.args, "-m", turn.model);
  // The lone dash makes Codex read the prompt from standard input; it is the positional argument,
  // so it follows all options.
  launch.args.emplace_back("-");
  return {};
}

Result<void> gemini_setup(const BridgeTurn& turn, const std::string& hook, const std::string& token_file,
                          EngineLaunch& launch) {
  const std::string name(kBridgeServerName);
  OrderedJson server = OrderedJson::object();
  server["command"] = hook;
  server["args"] = bridge_args(token_file);
  // A trusted server's tools run without a confirmation, which nobody could answer in a run
  // without a terminal.
  server["trust"] = true;
  server["timeout"] = kToolTimeoutMs;
  OrderedJson settings = OrderedJson::object();
  settings["mcpServers"][name] = std::move(server);
  // The server is allowed both here and on the command line, so servers from the user's own Gemini
  // settings stay out of the run.
  settings["mcp"]["allowed"] = OrderedJson::array({name});
  settings["tools"]["exclude"] = OrderedJson::array();
  for (const char* tool : kGeminiBuiltInTools) settings["tools"]["exclude"].push_back(tool);
  settings["telemetry"]["enabled"] = false;
  settings["privacy"]["usageStatisticsEnabled"] = false;
  auto file = write_turn_file(turn.turn_folder, "gemini.json", settings.dump());
  if (!file) return file.error();
  launch.env.emplace_back("GEMINI_CLI_SYSTEM_SETTINGS_PATH", file->string());
  // Without it the program refuses to run in a folder it has not been told to trust.
  launch.env.emplace_back("GEMINI_CLI_TRUST_WORKSPACE", "true");
  launch.args = {"--output-format", "stream-json", "--allowed-mcp-server-names", name};
  add_model(launch.args, "-m", turn.model);
  return {};
}

Result<void> opencode_setup(const BridgeTurn& turn, const std::string& hook, const std::string& token_file,
                            EngineLaunch& launch) {
  // One home serves all OpenCode turns and replaces the user's configuration folder; the settings
  // of a single turn travel in OPENCODE_CONFIG_CONTENT.
  const fs::path home = local_app_dir() / "opencode-home";
  std::error_code ec;
  fs::create_directories(home, ec);
  if (ec) return fail(ec.message());
  const std::string name(kBridgeServerName);
  OrderedJson server = OrderedJson::object();
  server["type"] = "local";
  server["enabled"] = true;
  server["command"] = OrderedJson::array({hook, "mcp", "--token-file", token_file});
  server["timeout"] = kToolTimeoutMs;
  OrderedJson config = OrderedJson::object();
  config["$schema"] = kOpenCodeSchema;
  config["mcp"][name] = std::move(server);
  // OpenCode prefixes an MCP tool with its server's name, so "quonvelli_*" matches the companion's
  // tools. The catch-all comes first because the later, narrower rule has to win; ordered JSON
  // keeps that order.
  config["tools"] = OrderedJson{{"*", false}, {name + "_*", true}};
  config["permission"] = OrderedJson{{"*", "deny"}, {name + "_*", "allow"}};
  config["share"] = "disabled";
  config["autoupdate"] = false;
  launch.env = {{"XDG_CONFIG_HOME", home.string()},
                {"OPENCODE_CONFIG_CONTENT", config.dump()},
                {"OPENCODE_DISABLE_CLAUDE_CODE", "1"},
                {"OPENCODE_DISABLE_AUTOUPDATE", "1"}};
  // `run` refuses "--standalone" (it prints its help and exits), so the flag stays out.
  launch.args = {"run", "--format", "json"};
  add_model(launch.args, "-m", turn.model);
  return {};
}

}  // namespace

std::span<const char* const> gemini_builtin_tools() { return kGeminiBuiltInTools; }

// For example, a\b"c becomes "a\\b\"c", which a TOML basic string reads back as the original text.
std::string quoted_override(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

Result<BridgeLaunch> prepare_bridge_launch(const BridgeTurn& turn) {
  // Written before any setup runs, since all four put this path into their server's arguments.
  auto token_file = write_turn_file(turn.turn_folder, "token", turn.token);
  if (!token_file) return token_file.error();
  BridgeLaunch out;
  out.token_file = *token_file;
  out.launch.program = turn.program;
  const std::string hook = turn.hook_program.string();
  const std::string token_path = token_file->string();
  // An unknown id falls through to Claude Code, the same fallback find_cli_engine uses; keep the
  // two in step. When a setup fails, the files written so far stay in the turn folder.
  Result<void> done = [&]() -> Result<void> {
    if (turn.engine_id == "codex-cli") return codex_setup(turn, hook, token_path, out.launch);
    if (turn.engine_id == "gemini-cli") return gemini_setup(turn, hook, token_path, out.launch);
    if (turn.engine_id == "opencode-cli") return opencode_setup(turn, hook, token_path, out.launch);
    return claude_setup(turn, hook, token_path, out.launch);
  }();
  if (!done) return done.error();
  return out;
}

}  // namespace qv::coding
