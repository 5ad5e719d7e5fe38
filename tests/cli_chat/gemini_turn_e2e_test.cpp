// A companion on the Gemini CLI, end to end: the real quonvelli binary runs the Gemini CLI
// from the locked npm package, offline against a loopback Gemini API, for a chat turn of the
// island; the Gemini CLI calls the companion's tool through the hook program's MCP bridge,
// and the reply and the tool's effect land in the program.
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

constexpr std::string_view kLine = "Checking in from the Gemini CLI.";
constexpr std::string_view kReply = "All done through the Gemini CLI.";

Json answer_with(const Json& part) {
  return {{"candidates", {{{"content", {{"role", "model"}, {"parts", Json::array({part})}}}, {"finishReason", "STOP"}, {"index", 0}}}},
          {"usageMetadata", {{"promptTokenCount", 30}, {"candidatesTokenCount", 6}, {"totalTokenCount", 36}}}};
}

test::FakeReply reply_of(const test::RecordedRequest& request, const Json& answer) {
  if (request.target.find("alt=sse") != std::string::npos) return test::FakeProvider::sse({answer.dump()});
  return test::FakeProvider::json(200, answer.dump());
}

// The Gemini CLI's model: the request that declares the companion's message tool calls it
// once, then answers; every other request gets a line of text.
class BridgeModel {
 public:
  BridgeModel() {
    peer_.set_handler([this](const test::RecordedRequest& request) {
      const Json body = Json::parse(request.body, nullptr, false);
      if (request.target.find("countTokens") != std::string::npos)
        return test::FakeProvider::json(200, Json{{"totalTokens", 10}}.dump());
      std::string tool;
      for (const auto& group : body.value("tools", Json::array()))
        for (const auto& declaration : group.value("functionDeclarations", Json::array())) {
          const std::string name = declaration.value("name", "");
          if (name.find("send_message") != std::string::npos) tool = name;
        }
      if (tool.empty()) return reply_of(request, answer_with({{"text", "A side answer."}}));
      std::optional<Json> result;
      for (const auto& content : body.value("contents", Json::array()))
        for (const auto& part : content.value("parts", Json::array()))
          if (part.contains("functionResponse")) result = part["functionResponse"];
      std::lock_guard lock(mu_);
      listed_ = true;
      if (!result) return reply_of(request, answer_with({{"functionCall", {{"name", tool}, {"args", {{"text", kLine}}}}}}));
      result_ = *result;
      return reply_of(request, answer_with({{"text", kReply}}));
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

TEST(GeminiTurn, TheCompanionsToolIsCalledOverTheBridgeAndTheReplyComesBack) {
  test::AgentHome agent("@google/gemini-cli/bundle/gemini.js", "gemini");
  ASSERT_TRUE(agent.installed()) << "run scripts/install-deps --tests";
  BridgeModel model;
  test::ProgramHome home;
  test::write_json(agent.user.path() / ".gemini" / "settings.json", {{"security", {{"auth", {{"selectedType", "gemini-api-key"}}}}}});
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "custom", .provider = "gemini-cli", .model = "gemini-2.5-pro"}));

  test::RunningProgram program(
      home, agent.environment({"GEMINI_API_KEY=test-key", "GOOGLE_GEMINI_BASE_URL=" + model.base_url()}));
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json answer = test::send_from_island(*island);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], kReply);
  EXPECT_TRUE(model.listed());
  EXPECT_NE(model.result().dump().find("sent"), std::string::npos) << model.result().dump();
  const std::string stored = island->call("chat_history", {{"companionId", "quon"}, {"provider", "gemini-cli"}}).dump();
  EXPECT_NE(stored.find(std::string(kLine)), std::string::npos) << stored;
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
