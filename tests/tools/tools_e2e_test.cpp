// The real quonvelli binary with a chat turn whose scripted provider calls tools: the turn
// offers its list, each call passes the schema check and reaches its executor (or its
// refusal), and the windows see each call's phases.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The tool results a round sent back, by call id.
std::map<std::string, std::string> tool_results(const Json& body) {
  std::map<std::string, std::string> out;
  if (!body.contains("messages")) return out;
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

TEST(ToolsEndToEnd, AProvidersToolCallsReachTheirExecutorsThroughTheRealTurn) {
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    // The turn's first line is written beside it; "-" says nothing.
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    const bool turn = request.body.find("Quonvelli settings") != std::string::npos;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (turn) bodies.push_back(body);
      first = turn && bodies.size() == 1;
    }
    if (first)
      return test::FakeProvider::chat_tool_calls({
          {"call_guide", "quonvelli_guide", R"({"topic":" Setup "})"},
          {"call_plan", "update_plan", R"({"items":[]})"},
          {"call_bad", "quonvelli_guide", R"({})"},
          {"call_gone", "web_browse", R"({"url":"https://example.com"})"},
      });
    return test::FakeProvider::chat_completion("Open Settings, then AI providers.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::ProgramChild program(home);
  const Json info = test::wait_for_shell_json(home);
  ASSERT_TRUE(info.is_object());
  auto settings = test::connect_window(info, "settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}}).contains("ok"));
  auto island = test::connect_window(info, "island");
  ASSERT_TRUE(island);

  auto answer = island->call(
      "chat_send", {{"query", "Where are the Quonvelli settings?"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Open Settings, then AI providers.");

  std::lock_guard lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  // The offered list: the turn's core and the chat's own tools, each name once.
  std::vector<std::string> offered;
  for (const auto& tool : bodies[0]["tools"]) offered.push_back(tool["function"]["name"]);
  const std::set<std::string> unique(offered.begin(), offered.end());
  EXPECT_EQ(unique.size(), offered.size());
  for (std::string name : {"update_plan", "tool_output_read", "quonvelli_guide", "subagent", "remember", "task_control"})
    EXPECT_TRUE(unique.contains(name)) << name << " is not offered";

  auto results = tool_results(bodies[1]);
  // The enum value was repaired to its exact text, and the guide answered it.
  auto guide = parse_ordered_json(results["call_guide"]);
  ASSERT_TRUE(guide.ok()) << results["call_guide"];
  EXPECT_EQ((*guide)["topic"], "setup");
  EXPECT_NE((*guide)["content"].get<std::string>().find("AI providers"), std::string::npos);
  // An empty list is a finished plan.
  EXPECT_EQ(results["call_plan"], R"({"ok":true,"plan":""})");
  EXPECT_EQ(results["call_bad"], R"({"error":"Tool quonvelli_guide requires topic. No action was taken."})");
  EXPECT_EQ(results["call_gone"], R"({"error":"Tool web_browse is unavailable in this turn."})");

  // Each checked call was reported: started then completed or failed; the bad ones blocked.
  std::map<std::string, std::vector<std::string>> phases;
  Json started_guide;
  while (auto event = island->next_event(300ms)) {
    if ((*event)["event"] != "chat-progress") continue;
    const Json& p = (*event)["payload"];
    if (!p.contains("toolCallId") || !p.contains("phase")) continue;
    phases[p["toolCallId"]].push_back(p["phase"]);
    if (p["toolCallId"] == "call_guide" && p["phase"] == "started") started_guide = p;
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(phases["call_guide"], (V{"started", "completed"}));
  EXPECT_EQ(phases["call_plan"], (V{"started", "completed"}));
  EXPECT_EQ(phases["call_bad"], (V{"blocked"}));
  EXPECT_EQ(phases["call_gone"], (V{"blocked"}));
  EXPECT_EQ(started_guide["toolName"], "quonvelli_guide");
  EXPECT_EQ(started_guide["kind"], "skill");
  EXPECT_TRUE(started_guide["target"].is_null());
  EXPECT_EQ(started_guide["round"], 1);
}

TEST(ToolsEndToEnd, APlanTheModelKeepsIsWhatPlanGetShows) {
  test::FakeProvider peer;
  std::atomic<int> turns{0};
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (request.body.find("Plan the move") == std::string::npos) return test::FakeProvider::chat_completion("Fine.");
    if (turns++ == 0)
      return test::FakeProvider::chat_tool_calls({{"call_plan", "update_plan",
                                                   R"({"items":[{"content":" Pack the books ","status":"completed"},)"
                                                   R"({"content":"Book the van","status":"in_progress","activeForm":"Booking"},)"
                                                   R"({"content":"Move","status":"pending"}]})"}});
    return test::FakeProvider::chat_completion("Planned.");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  test::ProgramChild program(home);
  const Json info = test::wait_for_shell_json(home);
  ASSERT_TRUE(info.is_object());
  auto settings = test::connect_window(info, "settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(settings->call("secret_set", {{"key", "provider-custom"}, {"value", "sk-loopback"}}).contains("ok"));
  auto island = test::connect_window(info, "island");
  ASSERT_TRUE(island);
  const Json where = {{"companionId", "quon"}, {"provider", "custom"}};
  auto before = island->call("plan_get", where);
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  EXPECT_EQ(before["ok"]["items"], Json::array());

  auto answer = island->call("chat_send", {{"query", "Plan the move"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Planned.");

  auto plan = island->call_ordered("plan_get", where);
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  auto listed = island->call("chat_conversations", where);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  EXPECT_EQ(plan["ok"]["conversationId"], listed["ok"]["activeId"]);
  EXPECT_EQ(dump_json(plan["ok"]["items"]),
            R"([{"content":"Pack the books","status":"completed"},{"content":"Book the van","status":"in_progress"},)"
            R"({"content":"Move","status":"pending"}])");
}

}  // namespace
}  // namespace qv
