// The real quonvelli binary answers `mcp_statuses` over the IPC: one row per configured
// server, with server-everything over standard input/output and streamable HTTP, the
// basic-vanillajs app server, a disabled server, a missing program and a redacted failure;
// no server process is left once the answer is in.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/json.h"
#include "tests/support/gateway_home.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/raw_http_server.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The program and its arguments stay separate, so node is started directly; a shell as the command
// is refused, as the test below checks.
Json command_server(const std::vector<std::string>& args) {
  return {{"command", test::node_program()}, {"args", args}};
}

// All six servers go into one request, so the test also shows that a failing or disabled one gets
// a row of its own and does not spoil the answer for the others.
TEST(McpStatusesEndToEnd, OneRowPerServerThroughTheRealProgram) {
  test::EverythingHttpServer http;
  ASSERT_NE(http.port(), 0) << "server-everything did not start";
  // Sends the received key back in its error text, so that the key would show up in the row's
  // message unless it is redacted.
  test::RawHttpServer refusing([](const test::RawRequest& r) {
    return test::RawReply::text(401, "bad credential " + r.header("x-api-key").value_or(""));
  });
  test::ProgramHome home;
  const auto marker = home.root.path() / "marker";
  // The key reaches the program only through its environment, where the header's placeholder is
  // resolved. Both spellings of the proxy exception keep the local servers direct even on a
  // machine with a proxy configured.
  test::RunningProgram program(home, {"QV_E2E_MCP_KEY=key-e2e-5ecret", "NO_PROXY=127.0.0.1,localhost",
                                    "no_proxy=127.0.0.1,localhost"});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto island = program.connect("island");
  ASSERT_TRUE(island);

  // The disabled server's script would create the marker file if it ever ran. Dumping the path as
  // JSON quotes and escapes it, which makes it a valid string literal in that script.
  Json servers = {
      {"everything", command_server(test::everything_stdio_args())},
      {"everything-http", {{"type", "http"}, {"url", http.url()}}},
      {"vanilla", command_server(test::vanillajs_stdio_args())},
      {"off", {{"enabled", false},
               {"command", test::node_program()},
               {"args", {"-e", "require('fs').writeFileSync(" + Json(marker.string()).dump() + ", 'x')"}}}},
      {"missing", {{"command", "qv-missing-program-e2e"}}},
      {"refusing", {{"url", refusing.url("/mcp")}, {"headers", {{"X-Api-Key", "${QV_E2E_MCP_KEY}"}}}}},
  };
  const std::string text = Json{{"mcpServers", servers}}.dump();

  // Both refusals come back as an error for the whole call, unlike the later failures, which are
  // reported per server.
  EXPECT_EQ(island->call("mcp_statuses", {{"text", text}})["error"], "Only Settings can inspect MCP servers.");
  EXPECT_EQ(settings->call("mcp_statuses", {{"text", "{\"mcpServers\": {\"a\": {\"command\": \"bash\"}}}"}})["error"],
            "MCP server a: configure a server executable directly, without a shell.");

  // The long limit leaves time for several server processes to start and finish their handshakes
  // before the single answer.
  auto answer = settings->call("mcp_statuses", {{"text", text}}, 90s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& rows = answer["ok"];
  ASSERT_EQ(rows.size(), 6u) << rows.dump();
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row["name"]);
  // The rows come sorted by name, not in the order of the request. The indexes used below depend
  // on this order.
  EXPECT_EQ(names, (std::vector<std::string>{"everything", "everything-http", "missing", "off", "refusing", "vanilla"}));
  // Rows 0 and 1 are the same peer over standard input/output and over HTTP, so both must report
  // the same kind of result.
  for (int i : {0, 1}) {
    SCOPED_TRACE(names[i]);
    EXPECT_EQ(rows[i]["state"], "connected") << rows[i].dump();
    EXPECT_EQ(rows[i]["toolCount"], rows[i]["tools"].size());
    auto tools = rows[i]["tools"].get<std::vector<std::string>>();
    EXPECT_NE(std::find(tools.begin(), tools.end(), "echo"), tools.end());
    EXPECT_TRUE(rows[i]["error"].is_null());
  }
  EXPECT_EQ(rows[2],
            Json::parse(R"({"name":"missing","enabled":true,"state":"error","toolCount":0,"tools":[],"error":"Could not find qv-missing-program-e2e: cannot find binary path"})"));
  EXPECT_EQ(rows[3], Json::parse(R"({"name":"off","enabled":false,"state":"disabled","toolCount":0,"tools":[],"error":null})"));
  // The status and the server's own words are kept; just the key's value is replaced.
  EXPECT_EQ(rows[4]["error"], "MCP handshake failed: HTTP status 401: bad credential [redacted]");
  EXPECT_EQ(rows[5]["state"], "connected") << rows[5].dump();
  // Together with the disabled state above, this shows that the server was not started at all.
  EXPECT_FALSE(std::filesystem::exists(marker));

  // The interface tools of the app server are in the application log.
  EXPECT_TRUE(test::eventually(
      [&] {
        std::ifstream log(home.log());
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        return text.find("MCP Apps: vanilla declares ") != std::string::npos && text.find("ui://") != std::string::npos;
      },
      10s));
  // The sessions ended with the answer: no server started by the program runs on.
  EXPECT_TRUE(test::eventually([&] { return test::children_running("node", program.pid()).empty(); }, 20s));
}

TEST(McpStatusesEndToEnd, AnMcpServerIsReachedThroughTheProxyOfTheEnvironment) {
  test::EverythingHttpServer http;
  ASSERT_NE(http.port(), 0) << "server-everything did not start";
  test::RawHttpServer proxy([](const test::RawRequest&) { return test::RawReply::text(502, "through the proxy"); });
  const std::string proxy_url = "http://127.0.0.1:" + std::to_string(proxy.port());
  test::ProgramHome home;
  test::RunningProgram program(home, {"HTTP_PROXY=" + proxy_url, "http_proxy=" + proxy_url, "HTTPS_PROXY=" + proxy_url,
                                      "https_proxy=" + proxy_url, "ALL_PROXY=" + proxy_url, "all_proxy=" + proxy_url,
                                      "NO_PROXY=", "no_proxy="});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);

  const std::string text = Json{{"mcpServers", {{"everything-http", {{"type", "http"}, {"url", http.url()}}}}}}.dump();
  auto answer = settings->call("mcp_statuses", {{"text", text}}, 90s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_EQ(answer["ok"].size(), 1u) << answer.dump();
  // The proxy's 502 is the server's answer: the request went where the environment said.
  EXPECT_NE(answer["ok"][0]["state"], "connected") << answer.dump();
  // Checked first because taking the front of an empty list is undefined. The recorded request is
  // the proof that the proxy was used; a failed state alone could have other causes.
  ASSERT_FALSE(proxy.requests().empty());
  EXPECT_EQ(proxy.requests().front().method, "POST");
}

}  // namespace
}  // namespace qv
