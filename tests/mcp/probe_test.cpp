// The probe of configured servers in process: rows, offered names and routes, interface
// facts, blocked tools, deadlines, references and redaction.
#include "app/mcp/probe.h"
#include "app/mcp/tool_rules.h"

#include <atomic>
#include <fstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "app/async/runtime.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"

namespace qv::mcp {
namespace {

using namespace std::chrono_literals;

// Drives the MCP probe end to end, against real child processes and scripted HTTP peers, and
// compares the rows, routes, servers and errors it returns with exact values. Most tests build a
// JSON configuration as text, pass it through the probe wrapper, which parses it and awaits the
// probe, and block on the outcome with the run helper. That helper spawns the coroutine on the
// runtime's executor and waits on a future, so a thrown exception resurfaces in the test thread.
// The last two tests go directly to reference resolution and to the status call.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Each read returns the current value and moves it on by 1000 ms: 1'000'000, then 1'001'000.
// Copies of the clock share one counter through the pointer, and the counter is atomic because
// runtime threads may read it concurrently.
Clock stepping_clock() {
  auto now = std::make_shared<std::atomic<std::uint64_t>>(1'000'000);
  return Clock{.now_ms = [now] { return now->fetch_add(1000); }};
}

std::string args_json(const std::vector<std::string>& args) { return Json(args).dump(); }

// The extra text is spliced in raw after the args array, so it must bring its own leading comma.
// Program and arguments go through Json, which escapes quotes and backslashes in paths.
std::string command_entry(const std::string& name, const std::vector<std::string>& args, const std::string& extra = "") {
  return "\"" + name + "\": {\"command\": " + Json(test::node_program()).dump() + ", \"args\": " + args_json(args) +
         extra + "}";
}

// Both parameters are taken by value so that they live in the coroutine frame across suspension. A
// configuration that fails to parse is recorded as a test failure and replaced by an empty map, so
// the error result is never dereferenced.
Task<McpProbeResult> probe(std::string text, ProbeEnvironment environment) {
  auto servers = parse_mcp_config(text);
  EXPECT_TRUE(servers.ok()) << servers.error().message;
  ServerMap parsed = servers ? std::move(*servers) : ServerMap{};
  co_return co_await probe_mcp_servers(std::move(parsed), std::move(environment));
}

TEST(McpProbe, RowsNamesRoutesAndInterfaceFacts) {
  test::TempAppDirs dirs;
  test::TempDir dir;
  // The disabled server's script would create this file if it were started, so its absence later
  // proves that no process ran.
  const std::string marker = (dir.path() / "marker").string();
  std::string text = "{\"mcpServers\": {" + command_entry("everything", test::everything_stdio_args()) + "," +
                     command_entry("vanilla", test::vanillajs_stdio_args()) + "," +
                     command_entry("dups", test::sdk_server_args("duplicates")) + "," +
                     command_entry("off", {"-e", "require('fs').writeFileSync(" + Json(marker).dump() + ", 'x')"},
                                   ", \"enabled\": false") +
                     "," + "\"missing\": {\"command\": \"qv-missing-program-z9\"}}}";
  AsyncRuntime rt(4);
  auto result = run(rt, probe(text, {}));
  ASSERT_EQ(result.statuses.size(), 5u);
  // The configuration lists everything, vanilla, dups, off, missing; the rows come back sorted by
  // name, and the fixed indexes below rely on that.
  std::vector<std::string> order;
  for (const auto& s : result.statuses) order.push_back(s.name);
  EXPECT_EQ(order, (std::vector<std::string>{"dups", "everything", "missing", "off", "vanilla"}));

  const auto& dups = result.statuses[0];
  EXPECT_EQ(dups.state, "connected");
  EXPECT_EQ(dups.tools, (std::vector<std::string>{"same", "other"}));  // the second "same" is skipped
  EXPECT_EQ(result.statuses[1].state, "connected");
  EXPECT_NE(std::find(result.statuses[1].tools.begin(), result.statuses[1].tools.end(), "echo"),
            result.statuses[1].tools.end());
  EXPECT_EQ(result.statuses[2].to_json().dump(),
            R"({"name":"missing","enabled":true,"state":"error","toolCount":0,"tools":[],"error":"Could not find qv-missing-program-z9: cannot find binary path"})");
  EXPECT_EQ(result.statuses[3].to_json().dump(),
            R"({"name":"off","enabled":false,"state":"disabled","toolCount":0,"tools":[],"error":null})");
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_EQ(result.errors, std::vector<std::string>{"MCP missing: Could not find qv-missing-program-z9: cannot find binary path"});

  // Three connected servers, in name order; every offered name routes back to its server.
  ASSERT_EQ(result.servers.size(), 3u);
  // Disabled and failed entries take no slot among the servers, so vanilla is at 2 here but at 4
  // in the rows.
  EXPECT_EQ(result.servers[2].name, "vanilla");
  EXPECT_EQ(result.routes.at(offered_tool_name("dups", "same")),
            (McpToolRoute{0, "same"}));
  const auto& vanilla = result.servers[2];
  ASSERT_FALSE(vanilla.app_tools.empty());
  const auto& [tool, facts] = *vanilla.app_tools.begin();
  EXPECT_TRUE(facts.resource_uri.starts_with("ui://"));
  EXPECT_TRUE(result.routes.contains(offered_tool_name("vanilla", tool)));
  auto row_tools = result.statuses[4].tools;
  bool listed = std::find(row_tools.begin(), row_tools.end(), tool) != row_tools.end();
  // An app-only tool has a route but is left out of the row. It is also left out of the catalogue,
  // which is why the count below subtracts one in that case.
  EXPECT_EQ(listed, !facts.app_only);
  std::ifstream log(dirs.local() / "quonvelli.log");
  std::string logged((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_NE(logged.find("MCP Apps: vanilla declares " + std::to_string(vanilla.app_tools.size()) +
                        " interface tool(s): " + tool + " → " + facts.resource_uri),
            std::string::npos)
      << logged;

  // The catalogue holds every definition; few and small, they are all offered directly.
  EXPECT_EQ(result.catalog.size(), result.routes.size() - (facts.app_only ? 1 : 0));
  EXPECT_EQ(result.offered, result.catalog);
  for (const auto& d : result.catalog) {
    EXPECT_LE(d["name"].get<std::string>().size(), 54u);
    EXPECT_TRUE(d["description"].get<std::string>().starts_with("External MCP tool from "));
  }
  // Dropping the result lets go of the connected servers. Their processes end asynchronously, so
  // the check polls for up to 20 seconds while the runtime is still alive.
  result = {};
  EXPECT_TRUE(test::eventually([] { return test::children_running("node").empty(); }, 20s));
}

// An HTTP MCP peer that answers its handshake at once and never finishes its tool listing.
test::RawReply stalled_listing(const test::RawRequest& r) {
  Json m = Json::parse(r.body, nullptr, false);
  std::string method = m.value("method", "");
  // The reply repeats the request's id, since JSON-RPC pairs a response with its request by that
  // value.
  if (method == "initialize")
    return test::RawReply::text(200, Json{{"jsonrpc", "2.0"}, {"id", m["id"]},
                                          {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                                      {"serverInfo", {{"name", "s"}, {"version", "1"}}}}}}.dump(),
                                {{"Content-Type", "application/json"}});
  // A successful status and headers go out, then nothing more. The client sees neither an HTTP
  // error nor a closed connection, so only a deadline can end the listing.
  if (method == "tools/list") return test::RawReply{}.send("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n\r\n").stall();
  return test::RawReply::text(202, "");
}

TEST(McpProbe, DiscoveryDeadlineAndRedactedFailures) {
  test::TempAppDirs dirs;
  const std::string token = "Bearer: tok-s3cr3t";
  // The header comes back twice: whole, then from offset 8, which skips "Bearer: " and leaves
  // "tok-s3cr3t". In the second copy the redacted part begins with a space, so the separator's
  // trailing space goes too and the text ends in "/[redacted]".
  test::RawHttpServer refusing([&](const test::RawRequest& r) {
    return test::RawReply::text(401, "refused " + r.header("authorization").value_or("") + " / " +
                                         r.header("authorization").value_or("").substr(8));
  });
  test::RawHttpServer stalling(stalled_listing);
  test::ScopedEnv env("QV_PROBE_TOKEN", token);
  std::string text = "{\"mcpServers\": {\"http\": {\"url\": " + Json(refusing.url("/mcp")).dump() +
                     ", \"headers\": {\"Authorization\": \"${QV_PROBE_TOKEN}\"}}," +
                     "\"stall\": {\"url\": " + Json(stalling.url("/mcp")).dump() + "}," +
                     "\"unset\": {\"url\": \"https://x.test/mcp\", \"headers\": {\"A\": \"${QV_PROBE_UNSET_9}\"}}}}";
  ProbeEnvironment environment;
  // With one second passing per read, a deadline measured on this clock expires after a number of
  // reads instead of a real wait.
  environment.clock = stepping_clock();
  AsyncRuntime rt(4);
  auto result = run(rt, probe(text, environment));
  ASSERT_EQ(result.statuses.size(), 3u);
  // The value and its part after the colon (" tok-s3cr3t") are both taken out.
  EXPECT_EQ(result.statuses[0].error, "MCP handshake failed: HTTP status 401: refused [redacted] /[redacted]");
  EXPECT_EQ(result.statuses[1].error, "MCP tool discovery timed out.");
  // The failure names the variable, not the unreachable host, and the header's unresolved
  // reference costs only this server its connection.
  EXPECT_EQ(result.statuses[2].error, "Environment variable QV_PROBE_UNSET_9 is not set.");
  EXPECT_EQ(result.errors.size(), 3u);
  EXPECT_TRUE(result.servers.empty());
}

TEST(McpProbe, BlockedToolsOfAMatchingAppAreNeitherOfferedNorRouted) {
  test::TempAppDirs dirs;
  test::RawHttpServer peer([](const test::RawRequest& r) {
    Json m = Json::parse(r.body, nullptr, false);
    std::string method = m.value("method", "");
    if (method == "initialize")
      return test::RawReply::text(200, Json{{"jsonrpc", "2.0"}, {"id", m["id"]},
                                            {"result", {{"protocolVersion", "2025-11-25"}, {"capabilities", Json::object()},
                                                        {"serverInfo", {{"name", "b"}, {"version", "1"}}}}}}.dump(),
                                  {{"Content-Type", "application/json"}});
    if (method == "tools/list")
      return test::RawReply::text(
          200, Json{{"jsonrpc", "2.0"}, {"id", m["id"]},
                    {"result", {{"tools", Json::parse(R"([{"name":"find_tools"},{"name":"search","description":")" +
                                                      std::string(600, 'd') + R"("},{"name":"call_tool"}])")}}}}.dump(),
          {{"Content-Type", "application/json"}});
    return test::RawReply::text(202, "");
  });
  // The rule's address ends in a slash and the configured one does not, yet they must match. Two
  // of the peer's three tools are blocked, leaving "search" alone.
  std::vector<AppRules> apps = {AppRules{.url = peer.url("/mcp/"), .blocked_tools = {"find_tools", "call_tool"}}};
  ProbeEnvironment environment;
  // The environment holds a plain pointer, so the vector has to outlive the run.
  environment.apps = &apps;
  AsyncRuntime rt(2);
  auto result = run(rt, probe("{\"mcpServers\": {\"lite\": {\"url\": " + Json(peer.url("/mcp")).dump() + "}}}", environment));
  ASSERT_EQ(result.statuses.size(), 1u);
  EXPECT_EQ(result.statuses[0].tools, std::vector<std::string>{"search"});
  EXPECT_EQ(result.routes.size(), 1u);
  EXPECT_EQ(result.servers[0].rules, apps[0]);
  ASSERT_EQ(result.offered.size(), 1u);
  // The peer sends 600 characters of description and 500 are kept; the prefix is not counted in
  // that limit.
  EXPECT_EQ(result.offered[0]["description"], "External MCP tool from lite: " + std::string(500, 'd'));
  // The peer declares no input schema for the tool, and an empty object stands in for it.
  EXPECT_EQ(result.offered[0]["input_schema"], OrderedJson::object());
}

// A store that keeps one entry and notes each entry asked for.
class NotingProbeSecrets final : public ProbeSecrets {
 public:
  explicit NotingProbeSecrets(std::vector<std::string>& asked) : asked_(asked) {}
  Result<std::optional<std::string>> read_credential(const std::string& entry) const override {
    asked_.push_back(entry);
    if (entry == "mcp-env-GITHUB_TOKEN") return std::optional<std::string>("from-store");
    // An absent entry is a successful result holding no value, distinct from a store that failed.
    return std::optional<std::string>();
  }
  Task<Result<std::string>> op_read(std::string) const override { co_return fail("1Password is not available."); }

 private:
  // Being a reference, it can be appended to from the const read method. The caller's vector must
  // outlive this object.
  std::vector<std::string>& asked_;
};

TEST(McpProbe, EnvironmentReferencesFallBackToTheirCredentialEntry) {
  ProbeEnvironment environment;
  std::vector<std::string> asked;
  environment.secrets = std::make_shared<NotingProbeSecrets>(asked);
  // Both variables are removed first, so a value set on the machine running the tests cannot
  // answer before the store is consulted.
  test::ScopedEnv unset("GITHUB_TOKEN", std::nullopt);
  test::ScopedEnv other("OTHER", std::nullopt);
  test::ScopedEnv empty("QV_EMPTY_VALUE", "");
  EXPECT_EQ(*resolve_env_reference("${GITHUB_TOKEN}", "github", "TOKEN", environment), "from-store");
  auto missing = resolve_env_reference("${OTHER}", "github", "TOKEN", environment);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, "Environment variable OTHER is not set.");
  EXPECT_EQ(asked, std::vector<std::string>{"mcp-env-GITHUB_TOKEN"});  // only the derived name reaches the store
  // A variable set to the empty string counts as set: it resolves to "" and is not reported as
  // missing.
  EXPECT_EQ(*resolve_env_reference("${QV_EMPTY_VALUE}", "github", "TOKEN", environment), "");
  EXPECT_EQ(resolve_env_reference("op://a/b/c", "github", "TOKEN", environment).error().message,
            "Expected ${NAME} environment reference.");
}

TEST(McpStatuses, RefusesOtherWindowsAndBadConfigurations) {
  AsyncRuntime rt(2);
  // The window is refused first: the error concerns the caller even though "{}" has no mcpServers
  // object either.
  EXPECT_EQ(run(rt, mcp_statuses("island", "{}", {})).error().message, "Only Settings can inspect MCP servers.");
  EXPECT_EQ(run(rt, mcp_statuses("settings", "[]", {})).error().message, "MCP JSON needs an mcpServers object.");
  // The workspace window is accepted as well, and a configuration with no servers succeeds with an
  // empty array, not null.
  EXPECT_EQ(run(rt, mcp_statuses("workspace", "{\"mcpServers\": {}}", {}))->dump(), "[]");
}

}  // namespace
}  // namespace qv::mcp
