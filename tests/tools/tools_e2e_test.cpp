// The real quonvelli binary with a chat turn whose scripted provider calls tools: the turn
// offers its list, each call passes the schema check and reaches its executor (or its
// refusal), and the windows see each call's phases.
#include <gtest/gtest.h>

#include <algorithm>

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
  // The role check guards the content read: an assistant message that only calls tools may have
  // null content, and reading that as a string would throw.
  for (const auto& m : body["messages"])
    if (m.value("role", "") == "tool") out[m.value("tool_call_id", "")] = m.value("content", "");
  return out;
}

// The program started with the loopback gateway's key and the island connected.
test::GatewayProgram start(const test::ProgramHome& home, const test::FakeProvider& peer) {
  // The home is pointed at the scripted peer before the program starts on it.
  test::point_quon_at_gateway(home, peer.base_url());
  return test::start_with_gateway_key(home, "sk-loopback");
}

// Two of the four calls are good and two are not; all go out in one round, so the next request
// must carry a result for each, and the turn must still end in a normal answer.
TEST(ToolsEndToEnd, AProvidersToolCallsReachTheirExecutorsThroughTheRealTurn) {
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // The turn's first line is written beside it; "-" says nothing.
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    // These words come from the person's question, which each later round repeats in its history,
    // so requests made for other purposes are left out of the count.
    const bool turn = request.body.find("Quonvelli settings") != std::string::npos;
    bool first = false;
    {
      std::lock_guard lock(mu);
      if (turn) bodies.push_back(body);
      // Decided under the same lock as the push, so just one request can see itself as the first
      // and get the tool calls.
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
  auto started = start(home, peer);
  ASSERT_TRUE(started.island);
  auto& island = started.island;

  // The call returns when the whole turn is over, tool rounds included, hence the longer wait.
  auto answer = island->call(
      "chat_send", {{"query", "Where are the Quonvelli settings?"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Open Settings, then AI providers.");

  std::lock_guard lock(mu);
  ASSERT_GE(bodies.size(), 2u);
  // The offered list: the turn's core and the chat's own tools, each name once.
  std::vector<std::string> offered;
  // Names are gathered in a list first because a set alone would hide a name offered twice; equal
  // sizes prove there is none.
  for (const auto& tool : bodies[0]["tools"]) offered.push_back(tool["function"]["name"]);
  const std::set<std::string> unique(offered.begin(), offered.end());
  EXPECT_EQ(unique.size(), offered.size());
  for (std::string name : {"update_plan", "tool_output_read", "quonvelli_guide", "subagent", "remember", "task_control"})
    EXPECT_TRUE(unique.contains(name)) << name << " is not offered";

  // The results of round one travel in the request of round two.
  auto results = tool_results(bodies[1]);
  // The enum value was repaired to its exact text, and the guide answered it.
  auto guide = parse_ordered_json(results["call_guide"]);
  // Checked before it is dereferenced, and the raw result is printed if it was not JSON.
  ASSERT_TRUE(guide.ok()) << results["call_guide"];
  EXPECT_EQ((*guide)["topic"], "setup");
  EXPECT_NE((*guide)["content"].get<std::string>().find("AI providers"), std::string::npos);
  // An empty list is a finished plan.
  EXPECT_EQ(results["call_plan"], R"({"ok":true,"plan":""})");
  // A missing field is refused by name before the guide runs, and the result tells the model that
  // nothing happened.
  EXPECT_EQ(results["call_bad"], R"({"error":"Tool quonvelli_guide requires topic. No action was taken."})");
  EXPECT_EQ(results["call_gone"], R"({"error":"Tool web_browse is unavailable in this turn."})");

  // Each checked call was reported: started then completed or failed; the bad ones blocked.
  std::map<std::string, std::vector<std::string>> phases;
  Json started_guide;
  // Events were queued while the turn ran, so the loop drains them and ends once none arrives for
  // 300 ms.
  while (auto event = island->next_event(300ms)) {
    if ((*event)["event"] != "chat-progress") continue;
    const Json& p = (*event)["payload"];
    // Progress that belongs to no tool call is passed over; the rest is kept by call id in order
    // of arrival, so the lists below check order as well as content.
    if (!p.contains("toolCallId") || !p.contains("phase")) continue;
    phases[p["toolCallId"]].push_back(p["phase"]);
    if (p["toolCallId"] == "call_guide" && p["phase"] == "started") started_guide = p;
  }
  using V = std::vector<std::string>;
  EXPECT_EQ(phases["call_guide"], (V{"started", "completed"}));
  EXPECT_EQ(phases["call_plan"], (V{"started", "completed"}));
  // A call that fails the check has no started phase at all, so a window never shows it as
  // running.
  EXPECT_EQ(phases["call_bad"], (V{"blocked"}));
  EXPECT_EQ(phases["call_gone"], (V{"blocked"}));
  EXPECT_EQ(started_guide["toolName"], "quonvelli_guide");
  EXPECT_EQ(started_guide["kind"], "skill");
  EXPECT_TRUE(started_guide["target"].is_null());
  // Rounds are counted from 1, and these calls came from the first answer.
  EXPECT_EQ(started_guide["round"], 1);
}

TEST(ToolsEndToEnd, APlanTheModelKeepsIsWhatPlanGetShows) {
  test::FakeProvider peer;
  // Atomic because the handler may be entered from the peer's threads while the test waits.
  std::atomic<int> turns{0};
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    // Sorted out before the counter moves, so a request without the person's words cannot use up
    // the one answer that carries the plan.
    if (request.body.find("Plan the move") == std::string::npos) return test::FakeProvider::chat_completion("Fine.");
    if (turns++ == 0)
      return test::FakeProvider::chat_tool_calls({{"call_plan", "update_plan",
                                                   R"({"items":[{"content":" Pack the books ","status":"completed"},)"
                                                   R"({"content":"Book the van","status":"in_progress","activeForm":"Booking"},)"
                                                   R"({"content":"Move","status":"pending"}]})"}});
    return test::FakeProvider::chat_completion("Planned.");
  });
  test::ProgramHome home;
  auto started = start(home, peer);
  ASSERT_TRUE(started.island);
  auto& island = started.island;
  // The plan and the conversation list are asked for with the same companion and provider, so the
  // ids compared below belong together.
  const Json where = {{"companionId", "quon"}, {"provider", "custom"}};
  auto before = island->call("plan_get", where);
  ASSERT_TRUE(before.contains("ok")) << before.dump();
  // A conversation with no plan yet answers with an empty list, not with an error.
  EXPECT_EQ(before["ok"]["items"], Json::array());

  auto answer = island->call("chat_send", {{"query", "Plan the move"}, {"context", nullptr}, {"companionId", "quon"}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Planned.");

  auto plan = island->call_ordered("plan_get", where);
  ASSERT_TRUE(plan.contains("ok")) << plan.dump();
  auto listed = island->call("chat_conversations", where);
  ASSERT_TRUE(listed.contains("ok")) << listed.dump();
  // The plan is kept under the conversation the turn ran in, which is also the active one.
  EXPECT_EQ(plan["ok"]["conversationId"], listed["ok"]["activeId"]);
  // The stored items differ from what the model sent: " Pack the books " has lost its outer spaces
  // and "activeForm" is gone, while the order of the items stays.
  EXPECT_EQ(dump_json(plan["ok"]["items"]),
            R"([{"content":"Pack the books","status":"completed"},{"content":"Book the van","status":"in_progress"},)"
            R"({"content":"Move","status":"pending"}])");
}

// A new companion on the scripted model with the coding tools on.
Json coding_companion(const std::string& name, bool computer_use) {
  // The id is left empty, and callers take the real one from the reply to companion_save. The
  // coding tools are on in each case; only computer use varies.
  return {{"id", ""},          {"name", name},      {"color", "#A0B0C0"}, {"expression", "wink"},
          {"theme", "fern"},   {"instructions", ""}, {"notes", ""},        {"provider", "custom"},
          {"model", "scripted-model"}, {"computerUse", computer_use}, {"codingTools", true}, {"mcpTools", false}};
}

// Tells the handlers how far a turn has come, since each finished call, refused ones too, leaves
// one tool message. A body that did not parse is no object and counts as 0.
int tool_messages(const Json& body) {
  int n = 0;
  if (body.is_object() && body.contains("messages"))
    for (const auto& m : body["messages"]) n += m.value("role", "") == "tool";
  return n;
}

// Argument order is easily lost when JSON passes through a sorted map, so both calls are written
// in an order that is not alphabetical and the test looks for it in two places: the card and the
// error.
TEST(ToolsEndToEnd, TheModelsArgumentOrderReachesTheApprovalCardAndTheCheck) {
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    {
      std::lock_guard lock(mu);
      bodies.push_back(body);
    }
    if (tool_messages(body) == 0)
      return test::FakeProvider::chat_tool_calls({
          {"call_post", "web_fetch", R"({"url":"https://api.example.invalid/items","method":"POST","body":{"name":"Ada","count":2}})"},
          // Two bad fields: the model wrote `url` first, the alphabet puts `method` first.
          {"call_bad", "web_fetch", R"({"url":[1],"method":[2]})"},
      });
    return test::FakeProvider::chat_completion("Done.");
  });
  test::ProgramHome home;
  auto started = start(home, peer);
  ASSERT_TRUE(started.island);
  std::vector<OrderedJson> cards;
  const Json answer = test::chat_send_answering_cards(*started.island, "Add Ada to the items", "deny", &cards);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Done.");
  // One card for two calls: the one with bad fields is refused by the check and never asks the
  // person.
  ASSERT_EQ(cards.size(), 1u);
  // Sorted members would read body, method, url, so this text matches only if the model's own
  // order was kept.
  EXPECT_EQ(dump_json(cards[0]["request"]),
            R"({"url":"https://api.example.invalid/items","method":"POST","body":{"name":"Ada","count":2}})");
  std::lock_guard lock(mu);
  ASSERT_FALSE(bodies.empty());
  // The last request holds the results of both calls, whatever number of requests came before it.
  auto results = tool_results(bodies.back());
  // Just the first bad field is named, and first means first as written: url, not method.
  EXPECT_EQ(results["call_bad"], R"({"error":"Tool web_fetch field url must be \"string\". No action was taken."})");
  EXPECT_NE(results["call_post"].find("The user denied this action."), std::string::npos) << results["call_post"];
}

// A command that carries a bearer value and a password shows neither, wherever the call is
// described: on its approval card, in the step every window is told of, and in the history.
TEST(ToolsEndToEnd, ACallsSecretsStayMaskedOnTheCardTheStepAndTheHistory) {
  // The two secrets come in different forms, a header value and an option's argument, and the
  // masked text must keep everything around them, quotes and address included.
  const std::string command = R"(curl -H "Authorization: Bearer live-7Qx2Zr" --password hunter2-pw https://api.example.invalid/me)";
  const std::string masked = R"(curl -H "Authorization: Bearer [redacted]" --password [redacted] https://api.example.invalid/me)";
  test::FakeProvider peer;
  // The command is put through Json and dumped so that its quotes are escaped; pasted into a raw
  // string they would break the arguments.
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    if (tool_messages(body) == 0)
      return test::FakeProvider::chat_tool_calls({{"call_curl", "terminal", Json({{"command", command}}).dump()}});
    return test::FakeProvider::chat_completion("Denied, then.");
  });
  test::ProgramHome home;
  auto started = start(home, peer);
  ASSERT_TRUE(started.island);
  // The terminal tool needs a companion whose coding switch is on, so one is saved first and its
  // new id is used for the turn and the history.
  const Json saved = started.island->call("companion_save", {{"companion", coding_companion("Coder", false)}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string coder = saved["ok"]["id"];

  std::vector<OrderedJson> cards, progress;
  // Denying the card keeps the command from running, so nothing is sent to the address while the
  // call is still described everywhere it would be.
  const Json answer = test::chat_send_answering_cards(*started.island, "Who am I on the API?", "deny", &cards, coder, &progress);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_EQ(cards.size(), 1u);
  EXPECT_EQ(cards[0]["target"], masked);

  std::vector<std::string> targets;
  for (const auto& p : progress)
    if (p.value("toolCallId", "") == "call_curl" && p.contains("target")) targets.push_back(dump_json(p["target"]));
  // Exactly one entry: of all the progress told about this call, one event carries the target, and
  // it is already masked.
  EXPECT_EQ(targets, (std::vector<std::string>{dump_json(OrderedJson(masked))}));

  const Json history = started.island->call("chat_history", {{"companionId", coder}, {"provider", "custom"}});
  ASSERT_TRUE(history.contains("ok")) << history.dump();
  std::vector<std::string> stored;
  // Entries without steps are skipped through the empty default, and the target is looked up by
  // the call's own id.
  for (const auto& entry : history["ok"])
    for (const auto& step : entry.value("steps", Json::array()))
      if (step.value("id", "") == "call_curl") stored.push_back(step.value("target", ""));
  EXPECT_EQ(stored, (std::vector<std::string>{masked})) << history.dump();
  // Looks through the whole history, not only the step's target, so a secret kept in another field
  // would be found too.
  for (const char* secret : {"live-7Qx2Zr", "hunter2-pw"}) EXPECT_EQ(history.dump().find(secret), std::string::npos);
}

// An address asks before it is read when no text of the turn showed it: the first reads the
// companion chose ask, the address the person typed asks nothing, and one no text showed asks.
TEST(ToolsEndToEnd, OnlyAnAddressNoTextOfTheTurnShowedAsksBeforeItIsRead) {
  test::FakeProvider peer;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    const Json body = Json::parse(request.body, nullptr, false);
    // The count picks the round: 0 asks for the five pages, 5 for the two further addresses, and 7
    // gives the closing text. It works because a denied read still leaves a tool message.
    const int done = tool_messages(body);
    if (done == 0) {
      std::vector<test::FakeProvider::ToolCallSpec> reads;
      // Five at once: with the two below the turn stays under the loop guard's eight failures.
      for (int n = 1; n <= 5; ++n)
        reads.push_back({"call_p" + std::to_string(n), "web_fetch",
                         R"({"url":"https://127.0.0.1/page)" + std::to_string(n) + R"("})"});
      return test::FakeProvider::chat_tool_calls(reads);
    }
    if (done == 5)
      return test::FakeProvider::chat_tool_calls({
          {"call_mine", "web_fetch", R"({"url":"https://127.0.0.1/mine"})"},
          {"call_other", "web_fetch", R"({"url":"https://127.0.0.1/other"})"},
      });
    return test::FakeProvider::chat_completion("Read them.");
  });
  test::ProgramHome home;
  auto started = start(home, peer);
  ASSERT_TRUE(started.island);
  std::vector<OrderedJson> cards;
  // The message spells out only /mine; the five pages are mentioned without an address, so the
  // text does not show them.
  const Json answer = test::chat_send_answering_cards(*started.island, "Read https://127.0.0.1/mine and the five pages", "deny", &cards);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["text"], "Read them.");
  std::vector<std::string> asked;
  for (const auto& card : cards) asked.push_back(card["request"].value("url", ""));
  // The five first reads run side by side, so their cards come in any order.
  ASSERT_EQ(asked.size(), 6u);
  // Only the first five are sorted. The sixth must stay last, as it belongs to the second round;
  // sorting all six would put /other first and hide a card that came too early.
  std::sort(asked.begin(), asked.begin() + 5);
  // /mine is missing from the list because it was read without a card: five cards from round one
  // and one from round two make six.
  EXPECT_EQ(asked, (std::vector<std::string>{"https://127.0.0.1/page1", "https://127.0.0.1/page2", "https://127.0.0.1/page3",
                                             "https://127.0.0.1/page4", "https://127.0.0.1/page5",
                                             "https://127.0.0.1/other"}));
}

// With the companion's computer-use and coding switches on, the turn offers `computer_use` and
// no tool that cannot run here (no bot computer); the vault's `secrets` and `web_fetch`'s
// saved credentials are offered.
TEST(ToolsEndToEnd, ATurnOffersOnlyToolsThatCanRun) {
  test::FakeProvider peer;
  std::mutex mu;
  std::vector<Json> bodies;
  peer.set_handler([&](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (test::is_step_line_request(request)) return test::FakeProvider::chat_completion("-");
    // One answer serves the whole turn, so the lock can cover all of the handler's remaining work.
    std::lock_guard lock(mu);
    bodies.push_back(Json::parse(request.body, nullptr, false));
    return test::FakeProvider::chat_completion("Hello.");
  });
  test::ProgramHome home;
  auto started = start(home, peer);
  ASSERT_TRUE(started.island);
  const Json saved = started.island->call("companion_save", {{"companion", coding_companion("Builder", true)}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // The switches are read back from the reply first, so a setting that was not saved shows up here
  // and not as a missing tool below.
  EXPECT_EQ(saved["ok"]["computerUse"], true);
  EXPECT_EQ(saved["ok"]["codingTools"], true);
  const std::string id = saved["ok"]["id"];
  const Json answer =
      started.island->call("chat_send", {{"query", "hello"}, {"context", nullptr}, {"companionId", id}}, 30s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();

  std::lock_guard lock(mu);
  ASSERT_FALSE(bodies.empty());
  std::set<std::string> offered;
  // Stays null if web_fetch is not offered, which the is_object check below turns into a clear
  // failure before its fields are looked up.
  Json fetch;
  for (const auto& tool : bodies[0]["tools"]) {
    offered.insert(tool["function"]["name"].get<std::string>());
    if (tool["function"]["name"] == "web_fetch") fetch = tool["function"]["parameters"]["properties"];
  }
  // No bot computer is built; this model's family patches files one at a time rather than
  // with apply_patch.
  for (const char* absent : {"computer_vm", "apply_patch"})
    EXPECT_FALSE(offered.contains(absent)) << absent << " is offered";
  for (const char* present : {"secrets", "computer_use", "web_fetch", "web_search", "update_plan", "subagent", "terminal",
                              "process", "file_read", "file_write", "file_patch", "file_search", "delegate"})
    EXPECT_TRUE(offered.contains(present)) << present << " is not offered";
  ASSERT_TRUE(fetch.is_object());
  EXPECT_TRUE(fetch.contains("credential_id"));
  EXPECT_TRUE(fetch.contains("auth"));
  std::string names;
  for (const auto& name : offered) names += name + " ";
  // Writes the offered names into the test report, so a changed list can be read there even when
  // the test passes.
  RecordProperty("offered", names);
}

}  // namespace
}  // namespace qv
