// A relay connection through the real quonvelli binary: saved from Settings (the connector
// is reached), it dials the scripted connector with a token the connector checks, and the
// owner's forwarded turn is answered with an outbound frame and acknowledged.
#include <gtest/gtest.h>

#include "app/channels/store.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kReply = "Hello from Quon through the connector.";

TEST(RelayEndToEnd, ASavedRelayConnectionAnswersTheOwnersForwardedTurn) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::NodePeer connector(home.root.path(), "relay_connector.mjs",
                           json{{"secrets", {{"gw-home", "a-gateway-secret"}}}, {"sessions", {"accept", "accept"}}});
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const json draft{{"provider", "relay"}, {"name", "Connector"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", fmt::format("http://127.0.0.1:{}", connector.port())}, {"gateway_id", "gw-home"},
                               {"platform", "telegram"}}},
                   {"secrets", {{"secret", "a-gateway-secret"}}}};
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1, ?2, "
                        "'owner', 'Ana')",
                        id, "telegram:u1")
                    .ok());
  }
  auto status = [&] {
    const Json listing = settings->call("channel_list");
    for (const auto& c : listing.value("ok", Json::array()))
      if (c["id"] == id) return c;
    return Json();
  };
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(status(), "Connected"); }, 30s)) << status().dump();

  const json turn{{"type", "inbound"},
                  {"bufferId", "buf-1"},
                  {"event",
                   {{"text", "Hi Quon"},
                    {"message_id", 77},
                    {"source", {{"platform", "telegram"}, {"user_id", "u1"}, {"chat_id", "c9"}}}}}};
  connector.call("POST", "/inbound", json{{"gateway", "gw-home"}, {"text", turn.dump()}}.dump());
  json outbound, ack;
  ASSERT_TRUE(test::eventually([&] {
    const json record = connector.record();
    for (const auto& f : record["frames"]) {
      if (f["frame"]["type"] == "outbound") outbound = f["frame"];
      if (f["frame"]["type"] == "inbound_ack") ack = f["frame"];
    }
    return !ack.is_null();
  }, 60s)) << connector.record().dump();
  EXPECT_EQ(outbound["action"]["content"], kReply);
  EXPECT_EQ(outbound["action"]["chat_id"], "c9");
  EXPECT_EQ(outbound["action"]["reply_to"], "77");
  EXPECT_EQ(ack["bufferId"], "buf-1");
}

}  // namespace
}  // namespace qv
