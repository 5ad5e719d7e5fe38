// The decision model through the real program: `decision_call` from the island reaches a
// loopback decision server with the stored OpenRouter key, and `decision_stats` counts it.
#include <gtest/gtest.h>

#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/settings/settings.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using test::FakeProvider;

void seed(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = companions::open_companions_db();
  ASSERT_TRUE(db.ok()) << db.error().message;
  ASSERT_TRUE(companions::seed_initial_companion(*db, companions::CompanionSettings{}).ok());
  settings::Settings s;
  s.decision_models.enabled = true;
  s.decision_models.active = {{"openrouter", "morph/reflex"}};
  s.decision_models.routes = {{"call", "openrouter::morph/reflex"}};
  ASSERT_TRUE(settings::write_settings(s).ok());
}

TEST(DecisionEndToEnd, ASpokenTurnIsClassifiedByTheRoutedModelAndCounted) {
  FakeProvider peer;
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
  test::ProgramChild program(home, {"QUONVELLI_DECISION_HOST=" + peer.base_url()});
  const Json info = test::wait_for_shell_json(home);
  auto settings = test::connect_window(info, "settings");
  auto island = test::connect_window(info, "island");
  ASSERT_TRUE(settings && island);
  Json stored = settings->call("secret_set", {{"key", "provider-openrouter"}, {"value", "sk-or-e2e"}});
  ASSERT_TRUE(stored.contains("ok")) << stored.dump();

  auto call = [&](test::WsClient& client, std::string companion, std::string text) {
    return client.call("decision_call", {{"companionId", companion}, {"text", text}, {"previous", "on Monday"}});
  };
  EXPECT_EQ(call(*settings, "quon", "no, Tuesday").value("error", ""), "Only a companion call can classify speech.");
  EXPECT_EQ(call(*island, "nobody", "no, Tuesday").value("error", ""), "Companion no longer exists.");
  Json empty = call(*island, "quon", "");
  ASSERT_TRUE(empty.contains("ok")) << empty.dump();
  EXPECT_TRUE(empty["ok"].is_null());
  EXPECT_EQ(peer.request_count(), 0u);

  Json answer = call(*island, "quon", "no, Tuesday");
  ASSERT_TRUE(answer.contains("ok")) << answer.dump();
  // "none" is no disposition, so the confidence is the lowest of the answers.
  EXPECT_EQ(dump_json(OrderedJson::parse(answer["ok"].dump())),
            R"({"confidence":0.7,"disposition":null,"intent":"lookup","relation":"correction"})");
  ASSERT_EQ(peer.request_count(), 1u);
  const auto sent = peer.requests()[0];
  EXPECT_EQ(sent.path(), "/api/alpha/decisions");
  EXPECT_EQ(sent.header("authorization"), "Bearer sk-or-e2e");
  const OrderedJson body = OrderedJson::parse(sent.body);
  EXPECT_EQ(body["model"], "morph/reflex");
  EXPECT_EQ(body["state"].dump(), R"({"transcript":"no, Tuesday","previousUserUtterance":"on Monday"})");
  std::vector<std::string> keys;
  for (const auto& [key, q] : body["questions"].items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"disposition", "relation", "intent"}));

  Json totals = settings->call("decision_stats");
  ASSERT_TRUE(totals.contains("ok")) << totals.dump();
  EXPECT_EQ(totals["ok"]["call"]["answered"], 1);
  EXPECT_EQ(totals["ok"]["call"]["waited"], 1);
  (void)settings->call("secret_clear", {{"key", "provider-openrouter"}});
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
