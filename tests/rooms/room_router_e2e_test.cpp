// Who answers in a room when nobody is named, how a reply's unclear mention is settled, the
// activity a stored reply keeps, and the person's stop reaching a group discussion: all
// through the real quonvelli binary, with loopback chat and decision services.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeProvider;

// Searches the raw request body, so the text has to be written as it stands in the JSON, quotes
// and escapes included.
bool has(const test::RecordedRequest& r, std::string_view text) { return r.body.find(text) != std::string::npos; }

// Saves the companion from the test process with both data folders pointed at the program's home,
// so the program finds it there once it starts. A failed save is reported with EXPECT, because
// ASSERT cannot be used in a function that returns a value; the caller then gets an empty id.
std::string add_companion(const test::ProgramHome& home, const std::string& name, const std::string& instructions) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings cs;
  cs.chat_provider = "custom";
  companions::Companion c;
  c.name = name;
  c.color = "#112233";
  c.theme = "fern";
  c.provider = "custom";
  c.model = "scripted-model";
  c.instructions = instructions;
  auto saved = companions::save_companion(companions::CompanionsStore(), c, cs);
  EXPECT_TRUE(saved.ok()) << (saved.ok() ? "" : saved.error().message);
  return saved.ok() ? saved->id : std::string();
}

// Loads the settings, changes the decision part and writes the whole back, so what the home
// already holds is kept. It returns void because ASSERT needs that; a failure here ends this
// function but not the test that called it.
void route_companions_to_the_decision_model(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  s.decision_models.enabled = true;
  // The route below must name this same pair, written as provider and model joined by two colons.
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  s.decision_models.routes = {{"companions", "openrouter::morph/reflex"}};
  ASSERT_TRUE(settings::write_settings(s).ok());
}

// Members are destroyed in reverse order, so both window connections close before the program
// behind them goes away. Either connection is null when the start failed.
struct Program {
  std::unique_ptr<test::RunningProgram> child;
  std::unique_ptr<test::WsClient> island;
  std::unique_ptr<test::WsClient> workspace;
};

// Starts the program on a prepared home and connects its windows. On failure it returns what it
// has so far, so callers must check the connections before use.
Program start(const test::ProgramHome& home, const std::string& decision_host, std::vector<std::string> env = {}) {
  Program p;
  // With an empty host the variable is not passed at all, which is how the tests without a
  // decision service start.
  if (!decision_host.empty()) env.push_back("QUONVELLI_DECISION_HOST=" + decision_host);
  p.child = std::make_unique<test::RunningProgram>(home, env);
  if (!p.child->started()) return p;
  // This connection exists just to store the two keys and closes when the function returns. The
  // other windows connect after the keys are in place, so no test sends a message before that.
  auto settings = p.child->connect("settings");
  if (!settings) return p;
  for (const auto& [key, value] : {std::pair{"provider-custom", "sk-loopback"}, std::pair{"provider-openrouter", "sk-or"}})
    EXPECT_TRUE(settings->call("secret_set", {{"key", key}, {"value", value}}).contains("ok"));
  p.island = p.child->connect("island");
  p.workspace = p.child->connect("workspace");
  return p;
}

// Collects the payloads of one kind of event until one satisfies the condition, which is then the
// last in the list. On a timeout it returns what came so far without an error, so callers have to
// check the last payload themselves. Each wait lasts up to a second, so the limit can be passed by
// about that much.
std::vector<Json> events_until(test::WsClient& client, std::string_view name,
                               const std::function<bool(const Json&)>& until, std::chrono::seconds limit = 30s) {
  std::vector<Json> seen;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    auto event = client.next_event(1s);
    // Events with another name are taken off the connection and dropped; a later call cannot find
    // them again.
    if (!event || (*event)["event"] != name) continue;
    seen.push_back((*event)["payload"]);
    if (until((*event)["payload"])) break;
  }
  return seen;
}

TEST(RoomRouter, TheDecisionModelPicksTheFirstSpeakerAndSettlesAnUnclearMention) {
  // Two mentions of different kinds: Ada is asked to do something, while Quon is merely spoken
  // about.
  const std::string bo_reply = "@Ada can you check the notes? I think @Quon wrote them.";
  FakeProvider chat_peer;
  chat_peer.set_handler([&](const test::RecordedRequest& r) {
    // This must be tested before the general room text below, which Bo's requests contain as well.
    if (has(r, "You are Bo, in the room #lab")) {
      // Bo's turn takes two requests. The first is answered with a tool call; the second carries
      // the tool's result and gets the text. Without this check each request would be answered
      // with another tool call and the turn would never reach its reply.
      if (has(r, "\"tool_call_id\"")) return FakeProvider::chat_completion(bo_reply);
      return FakeProvider::chat_tool_calls({{"call_1", "react_to_message", R"({"emoji":"👀","messages_back":0})"}});
    }
    // The other members pass, so Bo's reply is the one that counts.
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("PASS");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  const std::string ada = add_companion(home, "Ada", "Writes release notes.");
  // The extra spaces and the line break are deliberate: the option sent to the decision model must
  // have them folded into single spaces.
  const std::string bo = add_companion(home, "Bo", "Reviews   releases\nand code.");
  route_companions_to_the_decision_model(home);

  FakeProvider decisions;
  decisions.set_handler([&](const test::RecordedRequest& r) {
    // A pick is answered with Bo at 0.95, against 0.02 for Quon and 0.03 for Ada, and with a high
    // score that a companion fits at all.
    if (has(r, "companionsOptions"))
      return FakeProvider::json(
          200, R"({"model":"morph/reflex","answers":{"companions_fits":{"type":"noul","noul":0.95},)"
               R"("companions":{"type":"choice","choice":")" + bo + R"(","probabilities":{"quon":0.02,")" + ada +
                   R"(":0.03,")" + bo + R"(":0.95},"confidence":0.95}}})");
    // 0.05 is a clear no to whether the reply asks the mentioned companion to act.
    if (has(r, "handoff_asks"))
      return FakeProvider::json(200, R"({"model":"morph/reflex","answers":{"handoff_asks":{"type":"noul","noul":0.05}}})");
    return FakeProvider::json(404, "{}");
  });
  auto program = start(home, decisions.base_url());
  ASSERT_TRUE(program.island && program.workspace);
  auto& workspace = *program.workspace;
  // Quon is the first member and Bo the last, so an answer by Bo cannot come from falling back to
  // the first member.
  const Json saved = workspace.call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {"quon", ada, bo}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string room_id = saved["ok"]["id"];

  const Json answer = workspace.call(
      "room_send", {{"roomId", room_id}, {"prompt", "Who reviews the release?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // Nobody was named: the router's pick answers first, not the first member.
  EXPECT_EQ(answer["ok"]["reply"]["authorId"], bo);
  EXPECT_EQ(answer["ok"]["reply"]["text"], bo_reply);

  std::vector<OrderedJson> picks, handoffs;
  for (const auto& r : decisions.requests()) {
    // The turn's own advice asks about companions too, for the person's text alone.
    if (has(r, "companionsOptions") && has(r, "Person (now): ")) picks.push_back(OrderedJson::parse(r.body));
    if (has(r, "handoff_asks")) handoffs.push_back(OrderedJson::parse(r.body));
  }
  // One message of the person leads to one pick, even though other companions are brought in
  // afterwards.
  ASSERT_EQ(picks.size(), 1u);
  const OrderedJson& options = picks[0]["state"]["companionsOptions"];
  // Each of the three members is offered as a choice, Quon included.
  EXPECT_EQ(options.size(), 3u) << options.dump();
  EXPECT_EQ(options[bo], "Bo: Reviews releases and code.");
  EXPECT_EQ(picks[0]["state"]["request"], "Person (now): Who reviews the release?");
  // Ada was asked plainly; only Quon's mention was unclear, and the model said no.
  ASSERT_EQ(handoffs.size(), 1u);
  // The question carries the whole reply but asks about Quon alone, so the model judges one
  // mention in its full context.
  EXPECT_EQ(handoffs[0]["state"]["reply"], bo_reply);
  EXPECT_NE(handoffs[0]["questions"]["handoff_asks"]["instructions"].get<std::string>().find("mentions Quon with @"),
            std::string::npos);
  // A handover shows in the chat requests: the companion who was handed to is prompted with a new
  // message from Bo. The stored messages would not tell, because a companion who passes leaves
  // none.
  bool ada_handed = false, quon_handed = false;
  for (const auto& r : chat_peer.requests()) {
    if (has(r, "You are Ada, in the room #lab") && has(r, "New message from Bo")) ada_handed = true;
    if (has(r, "You are Quon, in the room #lab") && has(r, "New message from Bo")) quon_handed = true;
  }
  EXPECT_TRUE(ada_handed);
  EXPECT_FALSE(quon_handed);

  // The stored reply keeps the step of its turn, and the history shows it.
  const Json listed = workspace.call("room_messages", {{"roomId", room_id}});
  ASSERT_TRUE(listed.contains("ok"));
  // The person's message and Bo's reply. Ada was prompted and passed, and a pass is not stored.
  ASSERT_EQ(listed["ok"].size(), 2u) << listed.dump();
  const Json& stored = listed["ok"][1];
  EXPECT_EQ(stored["authorId"], bo);
  ASSERT_EQ(stored["steps"].size(), 1u) << stored.dump();
  EXPECT_EQ(stored["steps"][0]["toolName"], "react_to_message");
  // The reply returned at once and the one read back from the history must show the same steps.
  EXPECT_EQ(answer["ok"]["reply"]["steps"], stored["steps"]);
  // The tool call gave 0 messages back, which is the newest one, so the reaction sits on the
  // person's message.
  ASSERT_EQ(listed["ok"][0]["reactions"].size(), 1u) << listed["ok"][0].dump();
  EXPECT_EQ(listed["ok"][0]["reactions"][0]["emoji"], "👀");
}

// The decision model's advice for a turn: its requests carry the person's text, not a pick's
// "Person (now): " conversation.
std::vector<std::string> advice_requests(const FakeProvider& decisions) {
  std::vector<std::string> asked;
  for (const auto& r : decisions.requests()) {
    // With exceptions turned off, a body that is not JSON parses to a discarded value, which is no
    // object and so ends up as an empty state that is skipped below.
    const Json body = Json::parse(r.body, nullptr, false);
    const Json state = body.is_object() ? body.value("state", Json::object()) : Json::object();
    // The type is checked here because turning a missing or non-text request into a string further
    // down would throw.
    if (!state.is_object() || !state.contains("companionsOptions") || !state.value("request", Json()).is_string())
      continue;
    const std::string request = state["request"];
    // "Who is on call?" is kept, while "Person (now): Who is on call?" would be a pick and is left
    // out.
    if (!request.starts_with("Person (now): ")) asked.push_back(request);
  }
  return asked;
}

TEST(RoomRouter, OneMessageOfThePersonAsksForAdviceOnceWithTheirOwnText) {
  FakeProvider chat_peer;
  chat_peer.set_handler([](const test::RecordedRequest& r) {
    // Ada hands over to Bo; Bo's turn answers a companion, not the person.
    if (has(r, "You are Ada, in the room #lab")) return FakeProvider::chat_completion("@Bo over to you.");
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("PASS");
    if (has(r, "Who is on call?")) return FakeProvider::chat_completion("Ada is.");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  const std::string ada = add_companion(home, "Ada", "Writes release notes.");
  const std::string bo = add_companion(home, "Bo", "Reviews releases.");
  route_companions_to_the_decision_model(home);
  FakeProvider decisions;
  // The decision service refuses everything but still records what it was asked. With no usable
  // pick the first member answers, which is why Ada is expected below.
  decisions.set_handler([](const test::RecordedRequest&) { return FakeProvider::json(404, "{}"); });
  auto program = start(home, decisions.base_url());
  ASSERT_TRUE(program.island && program.workspace);

  // A chat message asks once, as the measure.
  const Json chatted = program.island->call(
      "chat_send", {{"query", "Who is on call?"}, {"context", nullptr}, {"companionId", "quon"}}, 60s);
  ASSERT_TRUE(chatted.contains("ok")) << chatted.dump();
  // The recorded requests build up over the whole test, so the later check lists this question
  // again before the room's.
  EXPECT_EQ(advice_requests(decisions), (std::vector<std::string>{"Who is on call?"}));

  const Json saved = program.workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada, bo}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json answer = program.workspace->call(
      "room_send", {{"roomId", saved["ok"]["id"]}, {"prompt", "Who reviews the release?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  EXPECT_EQ(answer["ok"]["reply"]["authorId"], ada);
  // Proves that Bo's turn really took place. Without it, the single advice request from the room
  // could merely mean that no second turn was run.
  bool bo_handed = false;
  for (const auto& r : chat_peer.requests())
    if (has(r, "You are Bo, in the room #lab") && has(r, "New message from Ada")) bo_handed = true;
  EXPECT_TRUE(bo_handed);
  // The room asked once more, for the person's message alone.
  EXPECT_EQ(advice_requests(decisions), (std::vector<std::string>{"Who is on call?", "Who reviews the release?"}));
}

TEST(RoomRouter, WithoutADecisionModelTheFirstMemberAnswers) {
  FakeProvider chat_peer;
  chat_peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("PASS");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  const std::string ada = add_companion(home, "Ada", "Writes release notes.");
  // No decision route is set and no service address is given, so nothing can pick a speaker.
  auto program = start(home, "");
  ASSERT_TRUE(program.workspace);
  const Json saved = program.workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada, "quon"}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json answer = program.workspace->call(
      "room_send", {{"roomId", saved["ok"]["id"]}, {"prompt", "Anyone?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The one who was asked passed, so the send succeeds with a null reply.
  EXPECT_TRUE(answer["ok"]["reply"].is_null());
  // There is no reply to read an author from, so the first speaker is found by who was prompted
  // with the user's message. One entry in the list also means that the message was not put to Quon
  // after Ada passed.
  std::vector<std::string> first_prompts;
  for (const auto& r : chat_peer.requests())
    if (has(r, "New message from the user")) first_prompts.push_back(has(r, "You are Ada") ? "Ada" : "other");
  EXPECT_EQ(first_prompts, (std::vector<std::string>{"Ada"}));
}

TEST(RoomRouter, ACodingAgentProgramPicksWhenTheSettingsAllowIt) {
  FakeProvider chat_peer;
  chat_peer.set_handler([](const test::RecordedRequest& r) {
    if (has(r, "in the room #lab")) return FakeProvider::chat_completion("PASS");
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  const std::string ada = add_companion(home, "Ada", "Writes release notes.");
  const std::string bo = add_companion(home, "Bo", "Reviews releases.");
  {
    // The program reads its settings from this home, so the switch has to be written there before
    // it starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    settings::Settings s = settings::load_settings();
    s.room_router_cli = true;
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  // A stand-in for Claude Code on the program's search path: it keeps its input and answers
  // with Bo.
  test::TempDir bin;
  test::TempDir seen;
  {
    // The script calls cat by its full path because the search path given to the program holds
    // just this folder. It reads its input to the end before it answers, so the file is complete
    // by the time a choice comes back. The temporary stream closes at the end of the statement,
    // which puts the script on disk before it can be run.
    std::ofstream(bin / "claude") << "#!/bin/sh\n/bin/cat > " << (seen / "stdin").string()
                                  << "\nprintf '%s' '{\"structured_output\":{\"choice\":\"" << bo << "\"}}'\n";
    // A newly written file is not executable, and the program could not start it without this.
    fs::permissions(bin / "claude", fs::perms::owner_all);
  }
  auto program = start(home, "", {"PATH=" + bin.path().string()});
  ASSERT_TRUE(program.workspace);
  // Ada comes first, so Bo is prompted first only if the script's choice is followed.
  const Json saved = program.workspace->call("room_save", {{"room", {{"name", "lab"}, {"memberIds", {ada, bo}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const Json answer = program.workspace->call(
      "room_send", {{"roomId", saved["ok"]["id"]}, {"prompt", "Is the release sound?"}, {"context", nullptr}}, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  std::vector<std::string> first_prompts;
  for (const auto& r : chat_peer.requests())
    if (has(r, "New message from the user")) first_prompts.push_back(has(r, "You are Bo") ? "Bo" : "other");
  EXPECT_EQ(first_prompts, (std::vector<std::string>{"Bo"}));
  std::ifstream asked(seen / "stdin");
  // The extra parentheses around the first iterator are needed: without them the line would
  // declare a function instead of reading the file.
  std::string input((std::istreambuf_iterator<char>(asked)), std::istreambuf_iterator<char>());
  EXPECT_TRUE(input.starts_with("Pick the companion who should answer the person's newest message.")) << input;
  // Each choice is listed with its id first, then the name and instructions, since the answer must
  // name the id.
  EXPECT_NE(input.find("- " + bo + ": Bo: Reviews releases.\n"), std::string::npos) << input;
  // The conversation closes the input, with the newest message at the very end and no line break
  // after it.
  EXPECT_TRUE(input.ends_with("Conversation:\nPerson (now): Is the release sound?")) << input;
}

TEST(GroupDiscussion, ThePersonsStopOfEveryTurnEndsARunningDiscussion) {
  FakeProvider peer;
  peer.set_handler([](const test::RecordedRequest& r) {
    // The reply is held back for 20 seconds, so the discussion is still in its first turn when the
    // stop arrives. Its text must not appear among the messages.
    if (has(r, "speaking in the Quonvelli group")) {
      auto reply = FakeProvider::chat_completion("Too late.");
      reply.stall_before_head = 20s;
      return reply;
    }
    return FakeProvider::chat_completion("A title");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, peer.base_url());
  const std::string ada = add_companion(home, "Ada", "");
  auto program = start(home, "");
  ASSERT_TRUE(program.island && program.workspace);
  const Json saved = program.workspace->call(
      "companion_group_save", {{"group", {{"name", "G"}, {"members", {{{"companionId", ada}}, {{"companionId", "quon"}}}}}}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  // Sends without waiting, because the answer comes when the discussion is over and the stop has
  // to be sent before that. The returned number is used later to collect the answer.
  const long long sent =
      program.workspace->send("companion_group_send", {{"groupId", saved["ok"]["id"]}, {"prompt", "Go"}});
  // Waits until a companion is thinking; a stop sent earlier could arrive before there is a run to
  // end.
  auto thinking = events_until(*program.island, "companion-group-run-changed",
                               [](const Json& p) { return p["status"] == "thinking"; });
  ASSERT_FALSE(thinking.empty());
  ASSERT_EQ(thinking.back()["status"], "thinking");

  // The stop comes from another window than the one that started the discussion and names no
  // group, and it must reach the run all the same.
  const Json stopped = program.island->call("chat_stop", {{"reason", "the person pressed stop"}});
  ASSERT_TRUE(stopped.contains("ok")) << stopped.dump();
  const Json answer = program.workspace->answer(sent, 60s);
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  const Json& messages = answer["ok"]["messages"];
  // The person's prompt and the closing note. A third message would mean that the delayed reply
  // was stored after the stop.
  ASSERT_EQ(messages.size(), 2u) << messages.dump();
  EXPECT_EQ(messages[1]["text"], "Stopped by you.");
  // Accepts both ways a run can end, so a run that completes by mistake ends the wait at once and
  // fails on its status instead of running into the time limit.
  auto ended = events_until(*program.island, "companion-group-run-changed", [](const Json& p) {
    return p["status"] == "interrupted" || p["status"] == "complete";
  });
  ASSERT_FALSE(ended.empty());
  EXPECT_EQ(ended.back()["status"], "interrupted");
}

}  // namespace
}  // namespace qv
