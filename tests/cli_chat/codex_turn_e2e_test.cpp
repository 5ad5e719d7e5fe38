// A companion on Codex, end to end: the real quonvelli binary runs Codex's build from the
// locked npm package, offline against a loopback Responses API (which refuses its WebSocket
// upgrade, so it falls back to HTTPS streaming), for a chat turn of the island; Codex calls
// the companion's tool through the hook program's MCP bridge, and the reply, the tool's
// effect and the usage land in the program.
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

constexpr std::string_view kLine = "Checking in from Codex.";
constexpr std::string_view kReply = "All done through Codex.";

test::FakeReply events(const Json& item) {
  auto event = [](const Json& data) {
    return "event: " + data["type"].get<std::string>() + "\ndata: " + data.dump() + "\n\n";
  };
  std::string body = event({{"type", "response.created"}, {"response", {{"id", "resp_1"}}}});
  body += event({{"type", "response.output_item.done"}, {"output_index", 0}, {"item", item}});
  body += event({{"type", "response.completed"},
                 {"response",
                  {{"id", "resp_1"},
                   {"usage",
                    {{"input_tokens", 20},
                     {"input_tokens_details", {{"cached_tokens", 5}}},
                     {"output_tokens", 4},
                     {"output_tokens_details", {{"reasoning_tokens", 0}}},
                     {"total_tokens", 24}}}}}});
  return test::FakeReply{200, {{"Content-Type", "text/event-stream"}}, {body}};
}

Json message(std::string_view text) {
  return {{"type", "message"}, {"role", "assistant"}, {"id", "msg_1"},
          {"content", Json::array({{{"type", "output_text"}, {"text", text}}})}};
}

// Codex's model: the request that offers the companion's message tool calls it once, then
// answers; the WebSocket upgrade is refused.
class BridgeModel {
 public:
  BridgeModel() {
    peer_.set_handler([this](const test::RecordedRequest& request) {
      if (request.method != "POST") return test::FakeProvider::json(404, R"({"error":"no websockets"})");
      const Json body = Json::parse(request.body, nullptr, false);
      // The bridge's tools come as a namespace of functions.
      std::string tool, space;
      for (const auto& t : body.value("tools", Json::array()))
        for (const auto& inner : t.value("tools", Json::array()))
          if (inner.value("name", "") == "send_message") {
            tool = "send_message";
            space = t.value("name", "");
          }
      {
        // What was offered, named for a failure: functions, and namespaces with their tools.
        std::lock_guard lock(mu_);
        offered_.clear();
        for (const auto& t : body.value("tools", Json::array())) {
          offered_ += t.value("type", "") + ":" + t.value("name", "") + "(";
          for (const auto& inner : t.value("tools", Json::array())) offered_ += inner.value("name", "") + ",";
          offered_ += ") ";
        }
      }
      if (tool.empty()) return events(message("A side answer."));
      std::optional<Json> result;
      for (const auto& item : body.value("input", Json::array()))
        if (item.value("type", "") == "function_call_output") result = item;
      std::lock_guard lock(mu_);
      tool_ = space + "." + tool;
      if (!result)
        return events({{"type", "function_call"}, {"id", "fc_1"}, {"call_id", "call_1"}, {"namespace", space},
                       {"name", tool}, {"arguments", Json{{"text", kLine}}.dump()}});
      result_ = *result;
      return events(message(kReply));
    });
  }
  std::string base_url() const { return peer_.base_url(); }
  std::string offered() const {
    std::lock_guard lock(mu_);
    return offered_;
  }
  std::string tool() const {
    std::lock_guard lock(mu_);
    return tool_;
  }
  Json result() const {
    std::lock_guard lock(mu_);
    return result_;
  }

 private:
  test::FakeProvider peer_;
  mutable std::mutex mu_;
  std::string tool_;
  std::string offered_;
  Json result_;
};

TEST(CodexTurn, TheCompanionsToolIsCalledOverTheBridgeAndTheReplyComesBack) {
  test::AgentHome agent("@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", "codex");
  ASSERT_TRUE(agent.installed()) << "run scripts/install-deps --tests";
  BridgeModel model;
  test::ProgramHome home;
  // The user's sign-in, which the program copies into its private Codex home, where the
  // model's address is configured.
  test::write_text(agent.user.path() / ".codex" / "auth.json", R"({"OPENAI_API_KEY":"test-key"})");
  test::write_text(home.local() / "Quonvelli" / "codex-home" / "config.toml",
             "openai_base_url = \"" + model.base_url() + "/v1\"\n");
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "custom", .provider = "codex-cli", .model = "gpt-5"}));

  test::RunningProgram program(home, agent.environment());
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json answer = test::send_from_island(*island);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Its reconnection notices are not part of the reply.
  EXPECT_EQ(answer["ok"]["text"], kReply);
  EXPECT_FALSE(model.tool().empty()) << model.offered();
  EXPECT_NE(model.result().dump().find("sent"), std::string::npos) << model.result().dump();
  const std::string stored = island->call("chat_history", {{"companionId", "quon"}, {"provider", "codex-cli"}}).dump();
  EXPECT_NE(stored.find(std::string(kLine)), std::string::npos) << stored;
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
