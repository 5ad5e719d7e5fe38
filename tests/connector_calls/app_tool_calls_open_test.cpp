// Opening the interface session of one card: the card's companion and connection checked
// first, then only that server of mcp.json connected as a turn connects it (app-only tools
// routed), and the command sharing the session for the next calls. Against the real MCP
// server child, with the configuration's references resolved from this process.
#include "app/connector_calls/app_tool_calls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/connector_calls/mcp_rig.h"
#include "tests/support/temp_dir.h"

namespace qv::connector_calls {
namespace {

using test::McpRig;

// The real opening with its surroundings. The rig comes first because the paths, the environment
// values and the turn's pointers are taken from it, and it is destroyed last, after the
// environment has been restored.
struct OpenRig {
  McpRig rig;
  std::filesystem::path opens_log = rig.dirs.root().path() / "opens.log";
  // These three are set in this process because the configuration's references are resolved from
  // its environment, so they must be in place before a session is opened.
  qv::test::ScopedEnv token{"CALLS_TOKEN", rig.token};
  qv::test::ScopedEnv calls{"CALLS_LOG", rig.calls_log.string()};
  qv::test::ScopedEnv opens{"OPENS_LOG", opens_log.string()};
  connectors::TurnConnectorServices turn;
  OpenRig() {
    turn.companions = &rig.companions;
    turn.data_dir = rig.dirs.data();
  }
  Result<InterfaceSession> open(std::string companion, std::string connector) {
    return rig.run(open_interface_session(turn, &rig.runtime, std::move(companion), std::move(connector)));
  }
  // Counts connections by the lines of the log, one for each. A log that does not exist yet cannot
  // be read and counts as zero, which is what the refusals expect.
  std::size_t opened() const {
    std::ifstream in(opens_log);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }
  // Replaces the whole configuration. The temporary stream closes at the end of the statement, so
  // the text is on disk before the next opening reads it.
  void write_config(const std::string& text) { std::ofstream(rig.dirs.data() / "mcp.json") << text; }
};

TEST(InterfaceSessionOpening, OnlyTheCardsConnectionIsConnectedForItsCompanion) {
  OpenRig open;
  auto session = open.open(open.rig.companion.id, "mcp:calls");
  ASSERT_TRUE(session) << session.error().message;
  // The first star takes the session out of the result, the second follows the shared pointer to
  // the record.
  const connectors::TurnConnectors& record = **session;
  EXPECT_EQ(record.companion_id, open.rig.companion.id);
  ASSERT_EQ(record.sessions.size(), 1u);
  EXPECT_EQ(record.sessions[0].name, "calls");
  std::vector<std::string> operations;
  for (const auto& [name, route] : record.routes) operations.push_back(route.operation);
  // Sorted because the routes are ordered by their exposed names, while the test compares the
  // server's own tool names.
  std::sort(operations.begin(), operations.end());
  EXPECT_EQ(operations, (std::vector<std::string>{"app_only", "broken", "echo", "never", "show_ui", "slow", "whoami"}));
  EXPECT_EQ(open.opened(), 1u);

  // What the command runs through it is the companion's own call path.
  InterfaceSessionCache cache;
  AppToolCallServices services;
  services.calls = &open.rig.services;
  services.cache = &cache;
  // The session opened directly above is not in this cache, so the first command has to connect
  // again. That takes the count from one to two, and the second command then shares the session.
  TurnSessionOpener opener(open.turn, &open.rig.runtime);
  services.sessions = &opener;
  for (const std::string tool : {"whoami", "app_only"}) {
    ToolCallRequest request{open.rig.companion.id, "mcp:calls", tool, nullptr};
    auto answer = open.rig.run(mcp_app_call_tool(services, "island", std::move(request)));
    ASSERT_TRUE(answer) << answer.error().message;
  }
  EXPECT_EQ(open.opened(), 2u) << "two calls in a row connect once";
  EXPECT_EQ(open.rig.calls_sent(), (std::vector<std::string>{"whoami", "app_only"}));
}

// Each refusal must come before a server is started, so the log of openings has to stay empty. The
// cases cover the companion's rights first, then the state of mcp.json.
TEST(InterfaceSessionOpening, RefusalsConnectNothing) {
  struct Case {
    std::string why;
    std::function<void(OpenRig&)> change;
    std::string connector;
    std::string refusal;
  };
  const std::string revoked = "This companion no longer has access to the connector. No action was taken.";
  const std::string not_connected = "The connector is not connected. Check it in Settings, Apps.";
  const std::vector<Case> cases = {
      {"the companion's connector tools are off",
       [](OpenRig& o) {
         // The change is saved because the opening reads the companion from the store.
         o.rig.companion.mcp_tools = false;
         o.rig.save_companion();
       },
       "mcp:calls", revoked},
      {"a connection the companion was not given", [](OpenRig&) {}, "mcp:other", revoked},
      {"the server is disabled",
       [](OpenRig& o) {
         o.write_config(R"({"mcpServers":{"calls":{"enabled":false,"command":"node"}}})");
       },
       "mcp:calls", not_connected},
      {"the server is gone from mcp.json", [](OpenRig& o) { o.write_config(R"({"mcpServers":{}})"); }, "mcp:calls",
       not_connected},
      {"mcp.json does not read", [](OpenRig& o) { o.write_config("{"); }, "mcp:calls", "Invalid MCP JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    OpenRig open;
    c.change(open);
    auto session = open.open(open.rig.companion.id, c.connector);
    ASSERT_FALSE(session);
    // The start is compared, not the whole message, because the sentence for unreadable JSON goes
    // on with the parser's own details.
    EXPECT_TRUE(session.error().message.starts_with(c.refusal)) << session.error().message;
    EXPECT_EQ(open.opened(), 0u);
  }
  // With the configuration intact, an unknown companion gets an answer of its own and not the one
  // for lost access.
  OpenRig unknown;
  auto session = unknown.open("nobody", "mcp:calls");
  ASSERT_FALSE(session);
  EXPECT_EQ(session.error().message, "Companion no longer exists.");
}

}  // namespace
}  // namespace qv::connector_calls
