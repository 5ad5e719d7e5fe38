// Claude Code itself as the hook source: the real agent from its npm package, run offline in
// a home of its own against a loopback Messages API, with the hooks that Settings installs
// through the real program. Its Bash calls raise permission requests that an island client
// answers over the IPC, and the agent acts on each answer.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/terminal_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string sse_event(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// A streamed Messages answer: one Bash call when `command` is given, else a line of text.
test::FakeReply message_stream(const std::string& model, const std::string& id, const std::string* command) {
  std::string body = sse_event(
      "message_start", {{"type", "message_start"},
                        {"message",
                         {{"id", "msg_" + id},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", Json::array()},
                          {"stop_reason", nullptr},
                          {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}});
  Json block = command ? Json{{"type", "tool_use"}, {"id", "toolu_" + id}, {"name", "Bash"}, {"input", Json::object()}}
                       : Json{{"type", "text"}, {"text", ""}};
  body += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", 0}, {"content_block", block}});
  Json delta = command ? Json{{"type", "input_json_delta"},
                              {"partial_json", Json{{"command", *command}, {"description", "Touch a file"}}.dump()}}
                       : Json{{"type", "text_delta"}, {"text", "All done."}};
  body += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", 0}, {"delta", delta}});
  body += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}});
  body += sse_event("message_delta", {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", command ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                                      {"usage", {{"output_tokens", 5}}}});
  body += sse_event("message_stop", {{"type", "message_stop"}});
  return test::FakeReply{200, {{"Content-Type", "text/event-stream"}}, {body}};
}

// The tool results the agent has sent back so far in one request, oldest first.
std::vector<Json> tool_results(const Json& request) {
  std::vector<Json> out;
  for (const auto& message : request.value("messages", Json::array())) {
    const auto content = message.find("content");
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& part : *content)
      if (part.value("type", "") == "tool_result") out.push_back(part);
  }
  return out;
}

// The agent's model: its main loop (the requests that offer tools) runs `commands` one after
// another, each after the last one's result, then says it is done; side requests (titles,
// summaries) get a line of text.
class ScriptedAgentModel {
 public:
  explicit ScriptedAgentModel(std::vector<std::string> commands) : commands_(std::move(commands)) {
    peer_.set_handler([this](const test::RecordedRequest& request) {
      const Json body = Json::parse(request.body, nullptr, false);
      const std::string model = body.value("model", "claude");
      const auto tools = body.find("tools");
      if (tools == body.end() || !tools->is_array() || tools->empty())
        return message_stream(model, "side", nullptr);
      auto results = tool_results(body);
      std::lock_guard lock(mutex_);
      last_results_ = results;
      finished_ = finished_ || results.size() >= commands_.size();
      if (results.size() >= commands_.size()) return message_stream(model, "done", nullptr);
      return message_stream(model, std::to_string(results.size()), &commands_[results.size()]);
    });
  }
  std::string base_url() const { return peer_.base_url(); }
  // True once the main loop sent the result of the last command.
  bool finished() const {
    std::lock_guard lock(mutex_);
    return finished_;
  }
  std::vector<Json> results() const {
    std::lock_guard lock(mutex_);
    return last_results_;
  }

 private:
  test::FakeProvider peer_;
  std::vector<std::string> commands_;
  mutable std::mutex mutex_;
  std::vector<Json> last_results_;
  bool finished_ = false;
};

std::string text_of(const Json& result) {
  const auto content = result.find("content");
  if (content == result.end()) return "";
  if (content->is_string()) return *content;
  std::string text;
  for (const auto& part : *content) text += part.value("text", "");
  return text;
}

void write_json(const fs::path& file, const Json& value) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << value.dump(2);
}

class ClaudeCodeHooks : public ::testing::Test {
 protected:
  // The agent's user folder, trusting the project, with the model at the loopback fake and a
  // dummy key; then the hooks installed there through the program's Settings window.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(agent_program())) << "run scripts/install-deps --tests";
    model = std::make_unique<ScriptedAgentModel>(commands);
    fs::create_directories(project.path());
    write_json(user.path() / ".claude.json",
               {{"hasCompletedOnboarding", true},
                {"theme", "dark"},
                {"projects", {{project.path().string(), {{"hasTrustDialogAccepted", true}}}}}});
    // Asking is the user's choice here, where newer agents decide by themselves by default.
    write_json(user.path() / ".claude" / "settings.json",
               {{"permissions", {{"defaultMode", "default"}}},
                {"env",
                 {{"ANTHROPIC_BASE_URL", model->base_url()},
                  {"ANTHROPIC_AUTH_TOKEN", "test-token"},
                  {"DISABLE_TELEMETRY", "1"},
                  {"DISABLE_AUTOUPDATER", "1"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}});
    program = std::make_unique<test::RunningProgram>(home, std::vector<std::string>{"HOME=" + user.path().string()});
    ASSERT_TRUE(program->started());
    settings = program->connect("settings");
    island = program->connect("island");
    ASSERT_TRUE(settings && island);
    const Json preview = settings->call("hooks_preview", {{"id", "claude"}, {"install", true}});
    ASSERT_TRUE(preview.contains("ok")) << preview.dump();
    const Json applied =
        settings->call("hooks_apply", {{"id", "claude"}, {"install", true}, {"fingerprint", preview["ok"]["fingerprint"]}});
    ASSERT_TRUE(applied.contains("ok")) << applied.dump();
  }

  // The platform build npm installed; the package's own launcher is only a placeholder until
  // its install script (which the install skips) copies this file over it.
  static fs::path agent_program() {
    return test::source_path("tests/support/agents/node_modules/@anthropic-ai/claude-code-linux-x64/claude");
  }

  std::unique_ptr<test::TerminalChild> start_agent(const std::string& prompt) {
    const std::vector<std::string> env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + user.path().string(),
                                          "XDG_RUNTIME_DIR=" + home.run().string(), "TERM=xterm-256color",
                                          "LANG=C.UTF-8"};
    return std::make_unique<test::TerminalChild>(std::vector<std::string>{agent_program().string(), prompt},
                                                 env, project.path());
  }

  // The island's next permission request: acknowledged, then decided.
  std::optional<Json> decide_next(const std::string& decision, Json reason = nullptr) {
    for (int i = 0; i < 50; ++i) {
      auto shown = island->next_event_named("hook", 60s);
      if (!shown) return std::nullopt;
      if (!shown->contains("request_id")) continue;
      const std::string id = (*shown)["request_id"];
      EXPECT_TRUE(island->call("approval_ack", {{"requestId", id}}).contains("ok"));
      const Json answer = island->call("approval_decision", {{"requestId", id}, {"decision", decision}, {"reason", reason}});
      EXPECT_TRUE(answer.contains("ok")) << answer.dump();
      return shown;
    }
    return std::nullopt;
  }

  test::ProgramHome home;
  test::TempDir user;
  test::TempDir project;
  std::vector<std::string> commands = {"touch made.txt"};
  std::unique_ptr<ScriptedAgentModel> model;
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings, island;
};

TEST_F(ClaudeCodeHooks, AnAllowedBashCallRuns) {
  auto agent = start_agent("Make the file.");
  ASSERT_TRUE(agent->started());
  auto shown = decide_next("allow");
  ASSERT_TRUE(shown) << agent->output();
  EXPECT_EQ((*shown)["hook_event_name"], "PermissionRequest");
  EXPECT_EQ((*shown)["tool_name"], "Bash");
  EXPECT_EQ((*shown)["tool_input"]["command"], "touch made.txt");
  ASSERT_TRUE(test::eventually([&] { return model->finished(); }, 60s)) << agent->output();
  EXPECT_TRUE(fs::exists(project.path() / "made.txt"));
  ASSERT_EQ(model->results().size(), 1u);
  EXPECT_NE(model->results()[0].value("is_error", false), true) << model->results()[0].dump();
}

TEST_F(ClaudeCodeHooks, ADeniedBashCallDoesNotRunAndTheModelIsToldWhy) {
  auto agent = start_agent("Make the file.");
  ASSERT_TRUE(agent->started());
  ASSERT_TRUE(decide_next("deny", "not in this folder")) << agent->output();
  ASSERT_TRUE(test::eventually([&] { return model->finished(); }, 60s)) << agent->output();
  EXPECT_FALSE(fs::exists(project.path() / "made.txt"));
  ASSERT_EQ(model->results().size(), 1u);
  EXPECT_EQ(model->results()[0].value("is_error", false), true) << model->results()[0].dump();
  EXPECT_NE(text_of(model->results()[0]).find("Denied from Quonvelli: not in this folder"), std::string::npos)
      << model->results()[0].dump();
}

// The model runs the same command twice; "always" on the first lets the second run unasked.
class ClaudeCodeRemembers : public ClaudeCodeHooks {
 protected:
  ClaudeCodeRemembers() { commands = {"touch made.txt", "touch made.txt"}; }
};

TEST_F(ClaudeCodeRemembers, AlwaysIsRememberedSoTheSameCallIsNotAskedAgain) {
  auto agent = start_agent("Make the file twice.");
  ASSERT_TRUE(agent->started());
  auto shown = decide_next("always");
  ASSERT_TRUE(shown) << agent->output();
  EXPECT_EQ((*shown).value("can_remember", false), true) << shown->dump();
  EXPECT_FALSE((*shown)["permission_suggestions"].empty()) << shown->dump();
  ASSERT_TRUE(test::eventually([&] { return model->finished(); }, 60s)) << agent->output();
  ASSERT_EQ(model->results().size(), 2u);
  for (const auto& result : model->results()) EXPECT_NE(result.value("is_error", false), true) << result.dump();
  // The agent applied what it suggested, so the island was not asked again.
  while (auto more = island->next_event_named("hook", 1s)) EXPECT_FALSE(more->contains("request_id")) << more->dump();
}

}  // namespace
}  // namespace qv
