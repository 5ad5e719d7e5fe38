// A companion on OpenCode, end to end: the real quonvelli binary runs OpenCode's build from
// the locked npm package, offline against a loopback OpenAI-compatible provider, for a chat
// turn of the island; OpenCode calls the companion's tool through the hook program's MCP
// bridge, and the reply and the tool's effect land in the program.
#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "app/core/json.h"
#include "tests/cli_chat/agent_home.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBridgeTool = "quonvelli_send_message";
constexpr std::string_view kLine = "Checking in from OpenCode.";
constexpr std::string_view kReply = "All done through OpenCode.";

Json chunk(const Json& delta, const Json& finish) {
  return Json{{"id", "c1"}, {"object", "chat.completion.chunk"}, {"created", 1}, {"model", "m"},
              {"choices", Json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}};
}

test::FakeReply stream(const Json& delta, const std::string& finish) {
  Json last = chunk(Json::object(), finish);
  last["usage"] = {{"prompt_tokens", 21}, {"completion_tokens", 4}, {"total_tokens", 25}};
  return test::FakeProvider::sse({chunk(delta, nullptr).dump(), last.dump(), "[DONE]"});
}

// OpenCode's model: the request that offers the bridge's tool calls it once, then answers;
// every other request (titles) gets a line of text.
class BridgeModel {
 public:
  BridgeModel() {
    peer_.set_handler([this](const test::RecordedRequest& request) {
      const Json body = Json::parse(request.body, nullptr, false);
      bool offered = false;
      for (const auto& tool : body.value("tools", Json::array()))
        offered = offered || tool.value("/function/name"_json_pointer, std::string()) == kBridgeTool;
      if (!offered) return stream({{"role", "assistant"}, {"content", "A title"}}, "stop");
      std::optional<Json> result;
      for (const auto& message : body.value("messages", Json::array()))
        if (message.value("role", "") == "tool") result = message;
      std::lock_guard lock(mu_);
      listed_ = true;
      if (!result) {
        Json call = {{"index", 0},
                     {"id", "call_1"},
                     {"type", "function"},
                     {"function", {{"name", kBridgeTool}, {"arguments", Json{{"text", kLine}}.dump()}}}};
        return stream({{"role", "assistant"}, {"tool_calls", Json::array({call})}}, "tool_calls");
      }
      result_ = *result;
      return stream({{"role", "assistant"}, {"content", kReply}}, "stop");
    });
  }
  std::string base_url() const { return peer_.base_url(); }
  bool listed() const {
    std::lock_guard lock(mu_);
    return listed_;
  }
  Json result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  test::FakeProvider peer_;
  mutable std::mutex mu_;
  bool listed_ = false;
  Json result_;
};

TEST(OpenCodeTurn, TheCompanionsToolIsCalledOverTheBridgeAndTheReplyComesBack) {
  test::AgentHome agent("opencode-linux-x64/bin/opencode", "opencode");
  ASSERT_TRUE(agent.installed()) << "run scripts/install-deps --tests";
  BridgeModel model;
  test::ProgramHome home;
  // The loopback provider in OpenCode's configuration home, which the program keeps.
  test::write_json(home.local() / "Quonvelli" / "opencode-home" / "opencode" / "opencode.json",
             {{"provider",
               {{"fake",
                 {{"npm", "@ai-sdk/openai-compatible"},
                  {"name", "Fake"},
                  {"options", {{"baseURL", model.base_url() + "/v1"}, {"apiKey", "test-key"}}},
                  {"models", {{"m", {{"name", "m"}}}}}}}}}});
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "custom", .provider = "opencode-cli", .model = "fake/m"}));

  test::RunningProgram program(home, agent.environment());
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json answer = test::send_from_island(*island);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], kReply);
  EXPECT_TRUE(model.listed());
  EXPECT_NE(model.result().dump().find("sent"), std::string::npos) << model.result().dump();
  const std::string stored = island->call("chat_history", {{"companionId", "quon"}, {"provider", "opencode-cli"}}).dump();
  EXPECT_NE(stored.find(std::string(kLine)), std::string::npos) << stored;
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
