/*
 * Prepares a home's settings and companion, starts the program on it, and then drives chat turns
 * over its window connections. The seeding helpers write to disk, so they come before
 * start_with_gateway_key; the island it returns is what chat_send_answering_cards talks through.
 */
#include "tests/support/gateway_home.h"

#include <gtest/gtest.h>

#include "app/settings/settings.h"
#include "tests/support/seeded_home.h"
#include "tests/support/temp_dir.h"

namespace qv::test {

void point_quon_at_gateway(const ProgramHome& home, const std::string& base_url) {
  // A failed ASSERT leaves only this function, so the caller runs on with the failure recorded.
  ASSERT_TRUE(seed_gateway_settings(home, base_url));
  ASSERT_TRUE(seed_companion(home).has_value());
}

void point_quon_at_anthropic_gateway(const ProgramHome& home, const std::string& base_url) {
  point_quon_at_gateway(home, base_url);
  // The settings calls below run in the test's own process, so these variables point them at the
  // home's folders until the function returns.
  ScopedEnv appdata("APPDATA", home.data().string());
  ScopedEnv local("LOCALAPPDATA", home.local().string());
  settings::Settings s = settings::load_settings();
  // Only the address and dialect change; the rest of the seeded settings is written back as
  // loaded.
  s.custom_base_url = base_url;
  s.custom_dialect = settings::Dialect::anthropic;
  ASSERT_TRUE(settings::write_settings(s).ok());
}

GatewayProgram start_with_gateway_key(const ProgramHome& home, const std::string& key, bool workspace,
                                      std::vector<std::string> extra_env, const ProgramLaunch& launch) {
  GatewayProgram out;
  out.program = std::make_unique<RunningProgram>(home, std::move(extra_env), -1, launch);
  if (!out.program->started()) return out;
  out.settings = out.program->connect("settings");
  // The key is stored before the island connects, so a non-null island means the key is in place.
  if (!out.settings || !store_gateway_key(*out.settings, key)) return out;
  out.island = out.program->connect("island");
  if (workspace) out.workspace = out.program->connect("workspace");
  return out;
}

Json quon_chat_send_args(std::string query) {
  return {{"query", std::move(query)}, {"context", nullptr}, {"companionId", "quon"}};
}

Json chat_send_answering_cards(WsClient& island, std::string query, std::string decision,
                               std::vector<OrderedJson>* cards, std::string companion,
                               std::vector<OrderedJson>* progress) {
  using namespace std::chrono_literals;
  Json args = quon_chat_send_args(std::move(query));
  args["companionId"] = std::move(companion);
  // Sent without waiting for the reply, since the turn may need a card answered before it can
  // finish.
  const long long id = island.send("chat_send", args);
  // Checked only between rounds: a quiet round polls 200 ms for the reply, then 50 ms for an
  // event, and a steady run of events can outlast the minute.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    Json answer = island.answer(id, 200ms);
    if (!answer.is_null()) return answer;
    while (auto event = island.next_event_ordered(50ms)) {
      if (progress != nullptr && (*event)["event"] == "chat-progress") progress->push_back((*event)["payload"]);
      if ((*event)["event"] != "approval-card") continue;
      if (cards != nullptr) cards->push_back((*event)["payload"]);
      // The decision must carry the card's own id, which ties it to the request that is waiting.
      const std::string request_id = (*event)["payload"]["requestId"];
      (void)island.call("approval_decision", {{"requestId", request_id}, {"decision", decision}, {"reason", nullptr}});
    }
  }
  return Json();
}

}  // namespace qv::test
