// The real quonvelli binary runs an MCP App frame's tool call over the IPC: the built-in
// companion admitted to an mcp.json server (an @modelcontextprotocol/sdk server child), a
// tool called from the workspace, a tool the server does not have, and the refusals of
// another window and of a request without its tool.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"

namespace qv::connector_calls {
namespace {

using namespace std::chrono_literals;

// "quon" admitted to the server "calls" of mcp.json, calls let through without a card.
void seed(const test::ProgramHome& home) {
  test::CompanionSeed choice;
  choice.provider.reset();
  choice.model.reset();
  auto companion = test::seed_companion(home, choice);
  ASSERT_TRUE(companion.has_value());
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.approval_policy = settings::ApprovalPolicy::always;
  ASSERT_TRUE(settings::write_settings(s).ok());
  companion->mcp_tools = true;
  companion->connector_ids = {"mcp:calls"};
  companions::CompanionSettings view;
  view.chat_provider = "custom";
  auto saved = companions::save_companion(companions::CompanionsStore(), *companion, view);
  ASSERT_TRUE(saved.ok()) << saved.error().message;
  Json args = Json::array();
  for (const auto& arg : test::sdk_server_args("paged")) args.push_back(arg);
  const Json config = {{"mcpServers", {{"calls", {{"command", test::node_program()}, {"args", args}}}}}};
  std::ofstream(home.data() / "Quonvelli" / "mcp.json") << config.dump();
}

Json request(std::string tool) {
  return {{"request", {{"companionId", "quon"}, {"connector", "mcp:calls"}, {"tool", std::move(tool)}}}};
}

TEST(AppToolCallsEndToEnd, AFrameRunsItsServersToolThroughTheRealProgram) {
  test::ProgramHome home;
  seed(home);
  if (HasFatalFailure()) return;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto workspace = program.connect("workspace");
  auto island = program.connect("island");
  auto settings = program.connect("settings");
  ASSERT_TRUE(workspace && island && settings);

  auto called = workspace->call_ordered("mcp_app_call_tool", request("three"), 60s);
  ASSERT_TRUE(called.contains("ok")) << called.dump();
  EXPECT_EQ(called["ok"].dump(), R"({"content":[{"type":"text","text":"called three"}]})");

  EXPECT_EQ(island->call("mcp_app_call_tool", request("six"), 60s)["error"],
            "This tool is not available to the interface.");
  EXPECT_EQ(settings->call("mcp_app_call_tool", request("three"))["error"],
            "Only a chat can run a connector's interface.");
  Json missing = request("three");
  missing["request"].erase("tool");
  const std::string refused = workspace->call("mcp_app_call_tool", missing)["error"];
  EXPECT_NE(refused.find("missing field `tool`"), std::string::npos) << refused;

  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv::connector_calls
