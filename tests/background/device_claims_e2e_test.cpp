// The companion's devices after a background task, through the real quonvelli binary and a
// scripted loopback provider: a background child drives the companion's browser, ends in each
// way a run can end (completed, failed, cancelled, paused), and the person's next turn uses the
// browser as its own instead of being told another task holds it.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/tool_messages.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using test::FakeProvider;
using test::FakeReply;

// A browser call the bot's browser answers without starting Chromium: the refusal is its own,
// given only once the call is past the holds of other tasks.
constexpr std::string_view kBrowserCall = R"({"operation":"decide","scope":"anywhere"})";
constexpr std::string_view kBrowserAnswer = R"({"error":"Choose the scope next, link or field."})";
constexpr std::string_view kWakeMark = "Its report is already shown in the conversation.";
const std::string kEnds[] = {"completed", "failed", "cancelled", "paused"};

std::string text_of(const Json& message) {
  const Json content = message.value("content", Json());
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (content.is_array())
    for (const auto& part : content)
      if (part.is_object()) out += part.value("text", "");
  return out;
}

// What the model was last given in a chat-completions body: the call a tool message answers,
// or else the person's texts after the last answer, the message first and the program's notes
// after it.
struct LastTurn {
  std::string call;
  std::string text;
};

LastTurn last_turn(const Json& body) {
  LastTurn out;
  if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) return out;
  const Json& messages = body["messages"];
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    const std::string role = it->value("role", "");
    if (role == "tool") {
      out.call = it->value("tool_call_id", "");
      return out;
    }
    if (role == "assistant") return out;
    if (role == "user") out.text = text_of(*it) + "\n" + out.text;
  }
  return out;
}

FakeReply stalled() {
  auto slow = FakeProvider::chat_completion("too late");
  slow.stall_before_head = 120s;
  return slow;
}

FakeReply browser_call(const std::string& id) {
  return FakeProvider::chat_tool_calls({{id, "computer_browser", std::string(kBrowserCall)}});
}

// How the task's turn goes on once its browser call is answered.
FakeReply task_end(const std::string& end) {
  if (end == "completed") return FakeProvider::chat_completion("The completed task is done.");
  if (end == "failed") return FakeProvider::json(400, R"({"error":{"message":"The model refused this request."}})");
  return stalled();  // until the person cancels or pauses it
}

std::string read_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The task named `title` as the windows last heard it, once it reached `status`.
std::optional<Json> wait_task(test::WsClient& window, const std::string& title, const std::string& status) {
  for (int i = 0; i < 400; ++i) {
    auto payload = window.next_event_named("background-task-changed", 60s);
    if (!payload) return std::nullopt;
    const Json& task = (*payload)["task"];
    if (task.value("title", "") == title && task.value("status", "") == status) return task;
  }
  return std::nullopt;
}

std::size_t history_count(test::WsClient& island, std::string_view text) {
  const Json history = island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
  std::size_t n = 0;
  for (const auto& m : history.value("ok", Json::array()))
    if (m.value("content", "") == text) ++n;
  return n;
}

// One program per end, so each end alone must give the browser back.
TEST(DeviceClaimsEndToEnd, EveryEndOfABackgroundTaskGivesTheBrowserBackToThePersonsTurn) {
  for (const auto& end : kEnds) {
    SCOPED_TRACE(end);
    FakeProvider peer;
    peer.set_handler([end](const test::RecordedRequest& r) {
      if (test::is_step_line_request(r)) return FakeProvider::chat_completion("-");
      const auto [call, text] = last_turn(Json::parse(r.body, nullptr, false));
      if (call == "task") return task_end(end);
      if (call == "person") return FakeProvider::chat_completion("Seen after the " + end + " task.");
      if (call == "start") return FakeProvider::chat_completion("Started.");
      if (text.starts_with("Start the task")) {
        const Json background = {{"agent", "general"},
                                 {"description", end + " probe"},
                                 {"prompt", "Drive the browser for the task"},
                                 {"background", true},
                                 {"acknowledgment", "Started the task."}};
        return FakeProvider::chat_tool_calls({{"start", "subagent", background.dump()}});
      }
      if (text.starts_with("Drive the browser for the task")) return browser_call("task");
      if (text.starts_with("Use the browser now")) return browser_call("person");
      if (text.find(kWakeMark) != std::string::npos) return FakeProvider::chat_completion("Noted.");
      return FakeProvider::chat_completion("A title");
    });
    test::ProgramHome home;
    test::point_quon_at_gateway(home, peer.base_url());
    auto keyed = test::start_with_gateway_key(home, "sk-loopback", true);
    ASSERT_TRUE(keyed.island && keyed.workspace);
    auto& island = *keyed.island;
    auto& workspace = *keyed.workspace;
    auto answered = [&](const std::string& id) {
      for (const auto& r : peer.requests()) {
        const Json body = Json::parse(r.body, nullptr, false);
        if (test::tool_message(body, id) != nullptr) return std::optional<std::string>(test::tool_text(body, id));
      }
      return std::optional<std::string>();
    };
    auto idle = [&] { return workspace.call("chat_run_state")["ok"].is_null(); };

    const std::string title = end + " probe";
    const Json started = island.call("chat_send", test::quon_chat_send_args("Start the task"), 60s);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_EQ(started["ok"]["text"], "Started the task.");
    auto running = wait_task(workspace, title, "running");
    ASSERT_TRUE(running) << read_log(home);
    // The task's own call reaches the browser, and so holds it from now on.
    ASSERT_TRUE(test::eventually([&] { return answered("task").has_value(); }, 60s)) << read_log(home);
    EXPECT_EQ(*answered("task"), kBrowserAnswer);
    if (end == "cancelled") {
      const Json cancelled = workspace.call("background_task_cancel", {{"taskId", (*running)["id"]}});
      ASSERT_TRUE(cancelled.contains("ok")) << cancelled.dump();
    } else if (end == "paused") {
      const Json paused =
          workspace.call("chat_submit", {{"query", "pause"}, {"context", nullptr}, {"companionId", "quon"}}, 60s);
      ASSERT_TRUE(paused.contains("ok")) << paused.dump();
    }
    ASSERT_TRUE(wait_task(workspace, title, end)) << read_log(home);
    // A finished or failed task wakes its companion; the person writes once that turn is over.
    const std::size_t wakes = end == "completed" || end == "failed" ? 1 : 0;
    ASSERT_TRUE(test::eventually([&] { return history_count(island, "Noted.") == wakes && idle(); }, 60s))
        << island.call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}}).dump();

    // The pause word's own short turn may still be ending as the task shows paused: the person
    // writes again once the companion is free.
    Json turn;
    ASSERT_TRUE(test::eventually(
        [&] {
          turn = island.call("chat_send", test::quon_chat_send_args("Use the browser now"), 60s);
          return turn.value("error", "") != "A companion is already responding. Stop or wait for that conversation first.";
        },
        60s));
    ASSERT_TRUE(turn.contains("ok")) << turn.dump();
    EXPECT_EQ(turn["ok"]["text"], "Seen after the " + end + " task.");
    const auto person = answered("person");
    ASSERT_TRUE(person);
    EXPECT_EQ(*person, kBrowserAnswer) << "the person's turn uses the browser the task held";
    EXPECT_EQ(keyed.program->stop(), 0);
  }
}

}  // namespace
}  // namespace qv
