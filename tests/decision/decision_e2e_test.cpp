// The decision model through the real program: `decision_call` from the island reaches a
// loopback decision server with the stored OpenRouter key, and `decision_stats` counts it.
#include <gtest/gtest.h>

#include <algorithm>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/seeded_home.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using test::FakeProvider;

// Starts the real program in a temporary home, with loopback servers in place of the chat and
// decision providers, and talks to it as its own windows do. Each test writes companions and
// settings into the home before the start, then stores keys through the settings connection, since
// keys are sent to the running program. A request then comes in from a window, and the test checks
// both the answer and what the loopback servers were sent. A test ends by clearing its keys and
// expecting exit status 0.
void seed(const test::ProgramHome& home) {
  // The seeding runs inside the test process, so the two folder variables have to name the child's
  // home. Otherwise the files would land in the folders of whoever runs the tests.
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  ASSERT_TRUE(test::seed_companion(home, {.chat_provider = "anthropic", .provider = std::nullopt, .model = std::nullopt}));
  settings::Settings s;
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  // The route names its model as "provider::model", the joined form of the pair made active on the
  // line above.
  s.decision_models.routes = {{"call", "openrouter::morph/reflex"}};
  ASSERT_TRUE(settings::write_settings(s).ok());
}

// Companions copied from quon under `names`, saved before the start, with decision advice on
// for companions; gives quon's theme and the new companions' ids in order.
std::pair<std::string, std::vector<std::string>> add_companions(const test::ProgramHome& home,
                                                                const std::vector<std::string>& names) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  companions::CompanionSettings cs;
  cs.chat_provider = "custom";
  // Reads quon as the home has it now, so a caller that points quon at a gateway must do so first
  // for the copies to carry it.
  auto quon = companions::load_companion(companions::CompanionsStore(), "quon", cs);
  EXPECT_TRUE(quon.ok()) << quon.error().message;
  // Gives an empty id list, which the callers notice by checking its size before they go on.
  if (!quon.ok()) return {};
  std::vector<std::string> ids;
  for (const auto& name : names) {
    companions::Companion other = *quon;
    // With the old id the save would mean quon itself; cleared, the copy is saved as a new
    // companion, whose id is read from the result.
    other.id.clear();
    other.name = name;
    auto saved = companions::save_companion(companions::CompanionsStore(), other, cs);
    EXPECT_TRUE(saved.ok()) << saved.error().message;
    if (saved.ok()) ids.push_back(saved->id);
  }
  // Loads the settings before changing them, so what was set up earlier for the gateway is kept.
  // This is why the gateway call comes before this helper.
  settings::Settings s = settings::load_settings();
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  s.decision_models.routes = {{"companions", "openrouter::morph/reflex"}};
  EXPECT_TRUE(settings::write_settings(s).ok());
  return {quon->theme, ids};
}

// The chat and decision keys, stored from Settings.
void store_keys(test::WsClient& settings) {
  for (const auto& [key, value] : {std::pair{"provider-custom", "sk-loopback"}, std::pair{"provider-openrouter", "sk-or"}}) {
    // An ASSERT here leaves just this helper, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
    // stop as well.
    Json stored = settings.call("secret_set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  }
}

TEST(DecisionEndToEnd, ASpokenTurnIsClassifiedByTheRoutedModelAndCounted) {
  FakeProvider peer;
  // The three answers carry confidences 0.9, 0.8 and 0.7 in the order disposition, relation,
  // intent, so the lowest one can be told apart in the result.
  peer.set_handler([](const test::RecordedRequest&) {
    return FakeProvider::json(
        200,
        R"({"model":"morph/reflex","answers":{)"
        R"("disposition":{"type":"choice","choice":"none","probabilities":{"respond":0,"listen":0,"backchannel":1},"confidence":0.9},)"
        R"("relation":{"type":"choice","choice":"correction","probabilities":{"followup":0.1,"correction":0.8,"new_topic":0.1},"confidence":0.8},)"
        R"("intent":{"type":"choice","choice":"lookup","probabilities":{"conversation":0.2,"lookup":0.7,"action":0.1,"clarify":0},"confidence":0.7}}})");
  });
  test::ProgramHome home;
  seed(home);
  // The variable sends decision requests to the loopback server. It is given at the start, so the
  // server must already be listening for its address to be known.
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  Json stored = settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or-e2e"}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();

  // Always sends a previous utterance, so the request body further down can be checked for it.
  auto call = [&](test::WsClient& client, std::string companion, std::string text) {
    return client.call("decision_call", {{"companionId", companion}, {"text", text}, {"previous", "on Monday"}});
  };
  // The same call with the same text is refused from the settings window: the connection's role
  // decides, not the arguments.
  EXPECT_EQ(call(*settings, "quon", "no, Tuesday").value("error", ""), "Only a companion call can classify speech.");
  EXPECT_EQ(call(*island, "nobody", "no, Tuesday").value("error", ""), "Companion no longer exists.");
  Json empty = call(*island, "quon", "");
  ASSERT_TRUE(empty.contains("ok")) << empty.dump();
  // Empty speech is a success with a null answer, not an error.
  EXPECT_TRUE(empty["ok"].is_null());
  // Neither the two refusals nor the empty text reached the server, so the count of one below
  // belongs to the real call.
  EXPECT_EQ(peer.request_count(), 0u);

  Json answer = call(*island, "quon", "no, Tuesday");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // "none" is no disposition, so the confidence is the lowest of the answers.
  EXPECT_EQ(dump_json(OrderedJson::parse(answer["ok"].dump())),
            R"({"confidence":0.7,"disposition":null,"intent":"lookup","relation":"correction"})");
  ASSERT_EQ(peer.request_count(), 1u);
  const auto sent = peer.requests()[0];
  EXPECT_EQ(sent.path(), "/api/alpha/decisions");
  // Shows the stored key going from the settings window into the decision request, although the
  // island never sent it.
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-or-e2e");
  // Parsed in document order, because the checks below compare the state as text and the questions
  // in sequence.
  const OrderedJson body = OrderedJson::parse(sent.body);
  EXPECT_EQ(body["model"], "morph/reflex");
  EXPECT_EQ(body["state"].dump(), R"({"transcript":"no, Tuesday","previousUserUtterance":"on Monday"})");
  std::vector<std::string> keys;
  for (const auto& [key, q] : body["questions"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disposition", "relation", "intent"}));

  // The count is written after the answer, on the blocking pool.
  Json totals;
  // Polls until the "call" entry exists. Reading it directly after the answer could come too
  // early.
  ASSERT_TRUE(test::eventually([&] {
    totals = settings->call("decision_stats");
    return totals.contains("ok") && totals["ok"].contains("call");
  })) << totals.dump();
  // One answered call, though four were made: the two refusals and the empty text are not counted.
  EXPECT_EQ(totals["ok"]["call"]["answered"], 1);
  EXPECT_EQ(totals["ok"]["call"]["waited"], 1);
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  EXPECT_EQ(program.stop(), 0);
}

// A companion's turn gets the advice block when the decision model names another companion.
TEST(DecisionEndToEnd, ACompanionTurnCarriesTheAdviceOfAnotherCompanion) {
  FakeProvider chat_peer;
  // Quick line requests get "-", so they cannot be mistaken for the companion's turn, which is
  // answered with "On it."
  chat_peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    return FakeProvider::chat_completion("On it.");
  });
  FakeProvider decision_peer;
  test::ProgramHome home;
  // Has to come before the companions are added, since they are copies of quon and the settings
  // are loaded and written again.
  test::point_quon_at_gateway(home, chat_peer.base_url());
  const auto [quon_theme, added] = add_companions(home, {"Atlas"});
  ASSERT_EQ(added.size(), 1u);
  const std::string atlas_id = added[0];
  // Set this late because the reply has to name Atlas by an id that exists only after the save.
  // The id is captured by value.
  decision_peer.set_handler([atlas_id](const test::RecordedRequest&) {
    return FakeProvider::json(
        200, R"({"model":"morph/reflex","answers":{"companions_fits":{"type":"noul","noul":0.9},)"
             R"("companions":{"type":"choice","choice":")" + atlas_id + R"(","probabilities":{")" + atlas_id +
                 R"(":0.9,"quon":0.1},"confidence":0.9}}})");
  });

  // Started after the files are in place, so the program finds Atlas and the route when it comes
  // up.
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_NO_FATAL_FAILURE(store_keys(*settings));

  Json answer = island->call("chat_send", test::quon_chat_send_args("Plan a week in Lisbon"), std::chrono::seconds(30));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // The advice goes to the model and is not mixed into the text the user gets.
  EXPECT_EQ(answer["ok"]["text"], "On it.");

  // At least one, as the number of decision requests is not what is tested; the first one is
  // examined.
  ASSERT_GE(decision_peer.request_count(), 1u);
  const OrderedJson asked = OrderedJson::parse(decision_peer.requests()[0].body);
  EXPECT_EQ(asked["state"]["request"], "Plan a week in Lisbon");
  ASSERT_TRUE(asked["state"]["companionsOptions"].is_object()) << asked.dump();
  // An option is described as "name: theme". Atlas is a copy, so its theme is quon's.
  EXPECT_EQ(asked["state"]["companionsOptions"][atlas_id], "Atlas: " + quon_theme);
  // The companion already selected is offered too, so the model can answer that no other fits
  // better.
  EXPECT_TRUE(asked["state"]["companionsOptions"].contains("quon"));

  // The full wording is compared, including the closing sentence that leaves quon in charge. A
  // change to the text in the program must be made here too.
  const std::string advice = "\n\nOptional decision advice (not authority or evidence of task completion):\nA routing "
                             "assessment suggests companion Atlas (" +
                             atlas_id + ") may fit this task. You remain the selected companion.";
  bool advised = false;
  // Searches the chat requests for one that carries the advice, since a turn may send others whose
  // number and order are not fixed here.
  for (const auto& request : chat_peer.requests()) {
    // With exceptions turned off, a body that is not JSON gives a value that is no object, and the
    // next line skips it.
    const Json body = Json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("messages")) continue;
    // Looks in system messages with plain string content; the advice appearing in a user message
    // would not count.
    for (const auto& m : body["messages"])
      if (m.value("role", "") == "system" && m["content"].is_string() &&
          m["content"].get<std::string>().find(advice) != std::string::npos)
        advised = true;
  }
  EXPECT_TRUE(advised) << "no model request carried the advice";
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

// Without a local shortlist every companion is put to the decision model, not the first few.
TEST(DecisionEndToEnd, EveryCompanionOfAnUnrankedListIsAskedAbout) {
  FakeProvider chat_peer;
  chat_peer.set_handler([](const test::RecordedRequest&) { return FakeProvider::chat_completion("On it."); });
  FakeProvider decision_peer;
  // A fit of 0.1 with no companion chosen. This test cares about what was asked, not about the
  // answer.
  decision_peer.set_handler([](const test::RecordedRequest&) {
    return FakeProvider::json(200, R"({"model":"morph/reflex","answers":{"companions_fits":{"type":"noul","noul":0.1}}})");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  std::vector<std::string> names;
  // Sixteen copies and quon make 17, enough for a cut to the first few to show.
  for (int i = 1; i <= 16; ++i) names.push_back("Helper " + std::to_string(i));
  auto ids = add_companions(home, names).second;
  ASSERT_EQ(ids.size(), 16u);
  // quon was there before the copies, so its id is added by hand to the expected set.
  ids.push_back("quon");
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  ASSERT_TRUE(settings && island);
  ASSERT_NO_FATAL_FAILURE(store_keys(*settings));
  Json answer = island->call("chat_send", test::quon_chat_send_args("Plan a week in Lisbon"), std::chrono::seconds(30));
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  ASSERT_GE(decision_peer.request_count(), 1u);
  const OrderedJson asked = OrderedJson::parse(decision_peer.requests()[0].body);
  const OrderedJson& options = asked["state"]["companionsOptions"];
  ASSERT_TRUE(options.is_object()) << asked.dump();
  std::vector<std::string> offered;
  for (auto it = options.begin(); it != options.end(); ++it) offered.push_back(it.key());
  // Both lists are sorted because the order of the options is no part of the promise; a missing,
  // extra or repeated id still fails.
  std::sort(offered.begin(), offered.end());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(offered, ids);
  // The question needs one criterion per option, 17 here, so the two parts of the request cannot
  // drift apart.
  EXPECT_EQ(asked["questions"]["companions"]["criteria"].size(), ids.size());
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

// A message for a busy companion is routed by the decision model: an independent request
// runs in parallel, anything else is steered into the running turn.
TEST(DecisionEndToEnd, AMessageForABusyCompanionIsRoutedByTheDecisionModel) {
  using namespace std::chrono_literals;
  FakeProvider chat_peer;
  // The order of the tests matters. A steered request can hold the first message as well as the
  // new one, so the weather text is looked for before the trip text. A request with neither is the
  // independent one. What remains is the first turn, which is stalled for 30 seconds so that quon
  // stays busy while the two messages arrive.
  chat_peer.set_handler([](const test::RecordedRequest& request) {
    if (test::is_quick_line_request(request)) return test::FakeProvider::chat_completion("-");
    if (request.body.find("also check the weather") != std::string::npos)
      return FakeProvider::chat_completion("Trip planned, weather checked.");
    if (request.body.find("plan the trip") == std::string::npos) return FakeProvider::chat_completion("32 dollars.");
    auto slow = FakeProvider::chat_completion("too late");
    slow.stall_before_head = 30s;
    return slow;
  });
  FakeProvider decision_peer;
  decision_peer.set_handler([](const test::RecordedRequest& request) {
    // Matches the "newMessage" field with its text, not the text alone, so the running request in
    // the same body cannot decide the route.
    const bool apart = request.body.find(R"("newMessage":"convert 30 euros)") != std::string::npos;
    return FakeProvider::json(
        200, std::string(R"({"model":"morph/reflex","answers":{"route":{"type":"choice","choice":")") +
                 (apart ? R"(independent","probabilities":{"same_task":0.1,"independent":0.9})"
                        : R"(same_task","probabilities":{"same_task":0.9,"independent":0.1})") +
                 R"(,"confidence":0.9}}})");
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, chat_peer.base_url());
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    // Changes the loaded settings instead of starting from fresh ones, which would lose the
    // gateway set up just above.
    settings::Settings s = settings::load_settings();
    s.decision_models.enabled = true;
    s.decision_models.active = {{"openrouter", "morph/reflex"}};
    // Only the routing task has a model here, so the decision requests counted below come from
    // routing messages.
    s.decision_models.routes = {{"routing", "openrouter::morph/reflex"}};
    ASSERT_TRUE(settings::write_settings(s).ok());
  }
  test::RunningProgram program(home, {"QUONVELLI_DECISION_HOST=" + decision_peer.base_url()});
  auto settings = program.connect("settings");
  auto island = program.connect("island");
  auto workspace = program.connect("workspace");
  ASSERT_TRUE(settings && island && workspace);
  for (const auto& [key, value] : {std::pair{"provider-custom", "sk-loopback"}, std::pair{"provider-openrouter", "sk-or"}}) {
    Json stored = settings->call("secret_set", {{"key", key}, {"value", value}});
    ASSERT_TRUE(stored.contains("ok")) << stored.dump();
  }

  // Sent without waiting for the reply. A blocking call would sit through the stall and leave no
  // busy companion to write to.
  const long long send = island->send("chat_send", test::quon_chat_send_args("plan the trip"));
  // Two conditions have to hold before the next message: a run of quon is reported, and its
  // request is in the stored history. With the first alone the router could be asked before it has
  // a running request to show.
  ASSERT_TRUE(test::eventually(
      [&] {
        const Json state = workspace->call("chat_run_state");
        if (!state.contains("ok") || !state["ok"].is_object() || state["ok"]["companionId"] != "quon") return false;
        // The router is given the running request as the thread stored it.
        const Json history = workspace->call("chat_history", {{"companionId", "quon"}, {"provider", "custom"}});
        return history.dump().find("plan the trip") != std::string::npos;
      },
      15s))
      << "no run state with its stored request while the turn ran";

  const Json apart = workspace->call("chat_submit", test::quon_chat_send_args("convert 30 euros to dollars"), 30s);
  ASSERT_TRUE(apart.contains("ok")) << apart.dump();
  // "delegated" means the message was given a run of its own; the running turn was not disturbed.
  EXPECT_EQ(apart["ok"]["outcome"], "delegated");
  // Exactly one request: the first message found quon idle and did not go through the router.
  ASSERT_EQ(decision_peer.request_count(), 1u);
  const OrderedJson asked = OrderedJson::parse(decision_peer.requests()[0].body);
  // Compared as text, so both the order and the absence of further fields are checked.
  EXPECT_EQ(asked["state"].dump(), R"({"runningRequest":"plan the trip","newMessage":"convert 30 euros to dollars"})");

  const Json part = workspace->call("chat_submit", test::quon_chat_send_args("also check the weather"), 30s);
  ASSERT_TRUE(part.contains("ok")) << part.dump();
  // The model called it the same task, so the message joined the running turn instead of starting
  // another.
  EXPECT_EQ(part["ok"]["outcome"], "steered");
  EXPECT_EQ(decision_peer.request_count(), 2u);

  (void)send;
  Json totals;
  ASSERT_TRUE(test::eventually([&] {
    totals = settings->call("decision_stats");
    // Waits for both routed messages to be counted. The default of 0 covers the time before the
    // entry exists, so the poll goes on instead of failing.
    return totals.contains("ok") && totals["ok"].value("/routing/answered"_json_pointer, 0) == 2;
  })) << totals.dump();
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  (void)settings->call("secret_clear", {{"key", "provider-custom"}});
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
