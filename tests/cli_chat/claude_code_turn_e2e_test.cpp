// A companion on Claude Code, end to end: the real quonvelli binary runs the real Claude Code
// (from its npm package, offline in a home of its own against a loopback Messages API) for
// a chat turn of the island; Claude Code lists and calls the companion's tool over the hook
// program's MCP bridge and the relay, and the reply, the tool's effect and the usage land
// in the program.
#include <gtest/gtest.h>

#include <cctype>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/cli_chat/agent_home.h"
#include "app/core/sqlite.h"
#include "tests/support/fake_provider.h"
#include "tests/support/mcp_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kBridgeTool = "mcp__quonvelli__send_message";
constexpr std::string_view kLine = "Checking in over the bridge.";
constexpr std::string_view kReply = "All done through Claude Code.";

std::string sse_event(const std::string& type, const Json& data) {
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// One streamed Messages answer: the text, then a call of `tool` with `input` when given.
test::FakeReply message_stream(const std::string& model, const std::string& id, const std::string& text,
                               const std::string* tool, const Json& input = Json::object()) {
  std::string body = sse_event("message_start", {{"type", "message_start"},
                                                 {"message",
                                                  {{"id", "msg_" + id},
                                                   {"type", "message"},
                                                   {"role", "assistant"},
                                                   {"model", model},
                                                   {"content", Json::array()},
                                                   {"stop_reason", nullptr},
                                                   {"stop_sequence", nullptr},
                                                   {"usage", {{"input_tokens", 11}, {"output_tokens", 1}}}}}});
  int index = 0;
  auto add_block = [&](const Json& block, const Json& delta) {
    body += sse_event("content_block_start", {{"type", "content_block_start"}, {"index", index}, {"content_block", block}});
    body += sse_event("content_block_delta", {{"type", "content_block_delta"}, {"index", index}, {"delta", delta}});
    body += sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  if (!tool || !text.empty())
    add_block(Json{{"type", "text"}, {"text", ""}}, Json{{"type", "text_delta"}, {"text", text}});
  if (tool)
    add_block(Json{{"type", "tool_use"}, {"id", "toolu_" + id}, {"name", *tool}, {"input", Json::object()}},
              Json{{"type", "input_json_delta"}, {"partial_json", input.dump()}});
  body += sse_event("message_delta", {{"type", "message_delta"},
                                      {"delta", {{"stop_reason", tool ? "tool_use" : "end_turn"}, {"stop_sequence", nullptr}}},
                                      {"usage", {{"output_tokens", 7}}}});
  body += sse_event("message_stop", {{"type", "message_stop"}});
  return test::FakeReply{200, {{"Content-Type", "text/event-stream"}}, {body}};
}

constexpr std::string_view kIntent = "Saying hello over the bridge first.";
constexpr std::string_view kWorkTool = "mcp__quonvelli__tool_output_read";
constexpr std::string_view kHandOffLine = "Reading the tool output now; the answer comes here in a few minutes.";
constexpr std::string_view kTaskReport = "The tool output holds nothing new.";

bool has(const std::string& body, std::string_view text) { return body.find(text) != std::string::npos; }

enum class Script {
  bridge,     // the message tool once, with a line before it, then the answer
  stall,      // the main loop's first request is never answered, so Claude Code waits
  hand_off,   // a line and a work call that moves to the background; the task then reports
  slow_tool,  // a call of the admitted MCP server's tool that answers when the test says go
};

// How Claude Code names the admitted server "waiting"'s tool "slow" over the bridge (the
// program's own name for it ends in a digest).
constexpr std::string_view kSlowToolPrefix = "mcp__quonvelli__mcp_waiting_slow_";

// Claude Code's model: its main loop (the requests that offer the bridge's tool) follows the
// script; side requests get a line of text, and the quick line's run nothing to show.
class BridgeModel {
 public:
  explicit BridgeModel(Script script = Script::bridge) {
    const bool stall = script == Script::stall;
    peer_.set_handler([this, stall, script](const test::RecordedRequest& request) {
      const Json body = Json::parse(request.body, nullptr, false);
      if (test::is_quick_line_request(request)) return message_stream(body.value("model", "claude"), "quick", "-", nullptr);
      if (has(request.body, "handed the request to you, so they can keep talking meanwhile"))
        return message_stream(body.value("model", "claude"), "task", std::string(kTaskReport), nullptr);
      const std::string model = body.value("model", "claude");
      bool offered = false;
      std::string slow;
      for (const auto& tool : body.value("tools", Json::array())) {
        const std::string name = tool.value("name", "");
        offered = offered || name == kBridgeTool;
        if (name.starts_with(kSlowToolPrefix)) slow = name;
      }
      if (!offered) return message_stream(model, "side", "A side answer.", nullptr);
      std::optional<Json> result;
      for (const auto& message : body.value("messages", Json::array()))
        if (message.contains("content") && message["content"].is_array())
          for (const auto& part : message["content"])
            if (part.value("type", "") == "tool_result") result = part;
      std::lock_guard lock(mu_);
      listed_ = true;
      prompt_ = body.value("messages", Json::array()).empty() ? Json() : body["messages"][0];
      if (stall) {
        test::FakeReply silent = message_stream(model, "stall", "Too late.", nullptr);
        silent.stall_before_head = std::chrono::milliseconds(60'000);
        return silent;
      }
      if (!result && script == Script::slow_tool)
        return message_stream(model, "slow", "", slow.empty() ? nullptr : &slow);
      if (!result && script == Script::hand_off) {
        const std::string tool(kWorkTool);
        return message_stream(model, "work", std::string(kHandOffLine), &tool, Json{{"id", "none"}});
      }
      if (!result) {
        const std::string tool(kBridgeTool);
        return message_stream(model, "call", std::string(kIntent), &tool, Json{{"text", kLine}});
      }
      result_ = *result;
      return message_stream(model, "done", std::string(kReply), nullptr);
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
  Json prompt() const {
    std::lock_guard lock(mu_);
    return prompt_;
  }

 private:
  test::FakeProvider peer_;
  mutable std::mutex mu_;
  bool listed_ = false;
  Json result_, prompt_;
};

std::string text_of(const Json& content) {
  if (content.is_string()) return content;
  std::string text;
  for (const auto& part : content) text += part.value("text", "");
  return text;
}

// The one receipt of the companion's turns in the program's usage.db: input, output, rounds.
std::optional<std::vector<std::int64_t>> receipt(const test::ProgramHome& home) {
  for (const auto& entry : fs::recursive_directory_iterator(home.root.path()))
    if (entry.path().filename() == "usage.db") {
      auto db = Db::open(entry.path(), DbOptions{.read_only = true});
      if (!db) return std::nullopt;
      auto st = db->prepare("SELECT input, output, rounds, provider FROM replies WHERE companion = 'quon'");
      if (!st) return std::nullopt;
      auto row = st->step();
      if (!row || !*row) return std::nullopt;
      if (st->text(3) != "claude-code") return std::nullopt;
      return std::vector<std::int64_t>{st->int64(0), st->int64(1), st->int64(2)};
    }
  return std::nullopt;
}

// The program's processes whose current folder is the engines' shared work folder: the
// engine programs it started (and their children).
std::vector<pid_t> engine_processes(const test::ProgramHome& home) {
  std::vector<pid_t> found;
  std::error_code ec;
  const fs::path work = fs::weakly_canonical(home.local() / "Quonvelli" / "cli-work", ec);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::error_code link_ec;
    if (fs::read_symlink(entry.path() / "cwd", link_ec) == work && !link_ec) found.push_back(std::stoi(name));
  }
  return found;
}

class ClaudeCodeTurn : public ::testing::Test {
 protected:
  void start(Script script, test::CompanionSeed seed = {.chat_provider = "custom", .provider = "claude-code", .model = ""}) {
    ASSERT_TRUE(agent.installed()) << "run scripts/install-deps --tests";
    model = std::make_unique<BridgeModel>(script);
    test::write_json(agent.user.path() / ".claude.json", {{"hasCompletedOnboarding", true}, {"theme", "dark"}});
    // Read by the program and handed to Claude Code as its environment: its settings files
    // are not loaded by the run itself.
    test::write_json(agent.user.path() / ".claude" / "settings.json",
               {{"env",
                 {{"ANTHROPIC_BASE_URL", model->base_url()},
                  {"ANTHROPIC_AUTH_TOKEN", "test-token"},
                  {"DISABLE_TELEMETRY", "1"},
                  {"DISABLE_AUTOUPDATER", "1"},
                  {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"}}}});
    ASSERT_TRUE(test::seed_companion(home, seed));
    program = std::make_unique<test::RunningProgram>(home, agent.environment());
    ASSERT_TRUE(program->started());
    island = program->connect("island");
    ASSERT_TRUE(island);
  }
  Json send() { return test::send_from_island(*island); }

  test::AgentHome agent{"@anthropic-ai/claude-code-linux-x64/claude", "claude"};
  std::unique_ptr<BridgeModel> model;
  test::ProgramHome home;
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> island;
};

TEST_F(ClaudeCodeTurn, TheCompanionsToolIsCalledOverTheBridgeAndTheReplyComesBack) {
  ASSERT_NO_FATAL_FAILURE(start(Script::bridge));
  auto& model = *this->model;
  const Json answer = send();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], kReply);
  // What Claude Code said before its call is among the reply's progress lines.
  EXPECT_EQ(answer["ok"]["progress"][0], kIntent) << answer.dump();

  // Claude Code saw the companion's tool, and its call ran in the program: the message tool's
  // result came back over the bridge, and its line is in the thread.
  EXPECT_TRUE(model.listed());
  const Json result = model.result();
  EXPECT_NE(text_of(result.value("content", Json())).find("\"sent\":true"), std::string::npos) << result.dump();
  EXPECT_FALSE(result.value("is_error", false)) << result.dump();
  const std::string prompt = text_of(model.prompt().value("content", Json()));
  EXPECT_NE(prompt.find("<quonvelli-instructions>"), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("The person's message, to answer now:\nSay hello through your tool."), std::string::npos) << prompt;

  const Json history = island->call("chat_history", {{"companionId", "quon"}, {"provider", "claude-code"}});
  const std::string stored = history.dump();
  EXPECT_NE(stored.find(std::string(kLine)), std::string::npos) << stored;
  EXPECT_NE(stored.find(std::string(kReply)), std::string::npos) << stored;

  // The usage that Claude Code reported is the turn's receipt.
  std::optional<std::vector<std::int64_t>> counts;
  ASSERT_TRUE(test::eventually([&] { return (counts = receipt(home)).has_value(); }, 10s));
  EXPECT_GT((*counts)[0], 0);
  EXPECT_GT((*counts)[1], 0);
  EXPECT_GE((*counts)[2], 1);
  // The turn folder went with the turn.
  std::error_code ec;
  EXPECT_TRUE(fs::is_empty(home.local() / "Quonvelli" / "cli-turns", ec));
  EXPECT_EQ(program->stop(), 0);
}

TEST_F(ClaudeCodeTurn, AStopEndsAWaitingTurnAndItsProgram) {
  ASSERT_NO_FATAL_FAILURE(start(Script::stall));
  auto sent = std::async(std::launch::async, [this] { return send(); });
  // Claude Code is waiting for its model.
  ASSERT_TRUE(test::eventually([&] { return model->listed(); }, 60s));
  EXPECT_FALSE(engine_processes(home).empty());
  auto stopper = program->connect("island");
  ASSERT_TRUE(stopper);
  const Json stopped = stopper->call("chat_stop", {{"reason", "the person pressed stop"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  ASSERT_EQ(sent.wait_for(20s), std::future_status::ready);
  const Json answer = sent.get();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Stopped by the user.");
  // The program and everything it started are gone with the turn.
  EXPECT_TRUE(test::eventually([&] { return engine_processes(home).empty(); }, 10s));
  EXPECT_EQ(program->stop(), 0);
}

// A stop while the companion's tool call runs waits for the call: the turn ends with
// "Stopped by the user." at the first tick after the call has answered, never during it.
TEST_F(ClaudeCodeTurn, AStopDuringAToolCallEndsTheTurnOnceTheCallHasAnswered) {
  test::TempDir waiting;
  test::write_json(home.data() / "Quonvelli" / "mcp.json",
                   {{"mcpServers",
                     {{"waiting",
                       {{"command", test::node_program()},
                        {"args", {test::clients_path("mcp_connector_server.mjs"), "wait-call", waiting.path().string()}}}}}}});
  test::CompanionSeed seed{.chat_provider = "custom", .provider = "claude-code", .model = ""};
  seed.connectors = std::vector<std::string>{"mcp:waiting"};
  ASSERT_NO_FATAL_FAILURE(start(Script::slow_tool, seed));
  auto sent = std::async(std::launch::async, [this] { return send(); });
  auto person = program->connect("island");
  ASSERT_TRUE(person);
  // The call waits for the person's approval first.
  ASSERT_TRUE(test::eventually(
      [&] {
        if (fs::exists(waiting.path() / "calling")) return true;
        for (const auto& card : person->call("approval_pending").value("ok", Json::array()))
          person->call("approval_decision", {{"requestId", card["requestId"]}, {"decision", "allow"}, {"reason", nullptr}});
        return false;
      },
      90s))
      << "the slow tool was never called";
  const Json stopped = person->call("chat_stop", {{"reason", "the person pressed stop"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  // Ticks come every 200 ms: several pass while the call runs, and none ends the turn.
  EXPECT_EQ(sent.wait_for(2s), std::future_status::timeout) << "the turn ended while its tool call ran";
  test::write_text(waiting.path() / "go", "go");
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  const Json answer = sent.get();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Stopped by the user.");
  EXPECT_TRUE(test::eventually([&] { return engine_processes(home).empty(); }, 10s));
  EXPECT_EQ(program->stop(), 0);
}

// (acknowledgment, status) of the program's background tasks.
std::vector<std::pair<std::string, std::string>> tasks(const test::ProgramHome& home) {
  std::vector<std::pair<std::string, std::string>> out;
  auto db = Db::open(home.data() / "Quonvelli" / "tasks.db", DbOptions{.read_only = true});
  if (!db) return out;
  auto st = db->prepare("SELECT acknowledgment, status FROM background_tasks ORDER BY created_at, id");
  if (!st) return out;
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    out.emplace_back(st->text(0), st->text(1));
  }
  return out;
}

TEST_F(ClaudeCodeTurn, AWorkCallMovesTheTurnToABackgroundTaskThatFinishesIt) {
  ASSERT_NO_FATAL_FAILURE(start(Script::hand_off));
  const Json answer = send();
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The person hears the line Claude Code wrote with its call, and the work goes on in a task.
  EXPECT_EQ(answer["ok"]["text"], kHandOffLine);
  std::vector<std::pair<std::string, std::string>> found;
  ASSERT_TRUE(test::eventually(
      [&] {
        found = tasks(home);
        return found.size() == 1 && found[0].second == "completed";
      },
      90s))
      << (found.empty() ? std::string("no task") : found[0].first + " / " + found[0].second);
  EXPECT_EQ(found[0].first, kHandOffLine);
  const Json history = island->call("chat_history", {{"companionId", "quon"}, {"provider", "claude-code"}});
  EXPECT_NE(history.dump().find(std::string(kHandOffLine)), std::string::npos) << history.dump();
  EXPECT_EQ(program->stop(), 0);
}

TEST(ClaudeCodeMissing, AMessageToACompanionOnAProgramThatIsNotInstalledSaysSoAndLeavesNoTurnFolder) {
  test::ProgramHome home;
  test::TempDir bin;  // a PATH without the program
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "custom", .provider = "claude-code", .model = ""}));
  test::RunningProgram program(home, {"PATH=" + bin.path().string() + ":/usr/bin:/bin"});
  ASSERT_TRUE(program.started());
  auto island = program.connect("island");
  ASSERT_TRUE(island);
  const Json answer = test::send_from_island(*island);
  EXPECT_EQ(answer.value("error", ""),
            "Claude Code is not installed on this computer. Install it and sign in, then try again.")
      << answer.dump();
  EXPECT_TRUE(island->call("chat_history", {{"companionId", "quon"}, {"provider", "claude-code"}})["ok"].empty())
      << "nothing of the refused message is stored";
  std::error_code ec;
  const fs::path turns = home.local() / "Quonvelli" / "cli-turns";
  EXPECT_TRUE(!fs::exists(turns, ec) || fs::is_empty(turns, ec));
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
