// A relay connection through the real quonvelli binary: saved from Settings (the connector
// is reached), it dials the scripted connector with a token the connector checks, and the
// owner's forwarded turn is answered with an outbound frame and acknowledged. A reply the
// connector cannot deliver leaves its turn unacknowledged on the same session, and the turn
// delivered again gets the stored reply.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/channels/store.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Plays both ends around the running program: a fake model that supplies replies and a peer that
// stands in for the connector. The first test saves a connection, allows one sender, then pushes
// inbound frames and reads the peer's record to see what came back. Its steps build on each other,
// since later frame and turn counts include the earlier exchanges. The second test covers only
// what saving accepts and which request it makes.
constexpr std::string_view kReply = "Hello from Quon through the connector.";

TEST(RelayEndToEnd, ASavedRelayConnectionAnswersTheOwnersForwardedTurn) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    // Only a request whose body mentions "tools" gets kReply, so that text in an outbound frame
    // shows that a turn produced it. The turns lambda below counts by the same mark.
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  // The gateway id and secret here must match the draft's gateway_id and secret.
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
    // Points this process at the program's data folder, so the store opened here is the one the
    // program uses. The block closes the database before the polling starts.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    // The sender is stored as platform and user id joined by a colon: "telegram:u1" matches the
    // source of the turn sent below. The row needs the id that saving returned.
    ASSERT_TRUE(db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1, ?2, "
                        "'owner', 'Ana')",
                        id, "telegram:u1")
                    .ok());
  }
  // Gives null when the call fails or the connection is not listed, so a polling caller simply
  // tries again.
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
  // Waits for the acknowledgement, not the reply. Each pass reads one snapshot and goes through
  // all its frames, so both are picked up whichever comes first.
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
  // The message id went in as the number 77 and comes back as a string.
  EXPECT_EQ(outbound["action"]["reply_to"], "77");
  EXPECT_EQ(ack["bufferId"], "buf-1");

  // A reply the connector cannot deliver: its sentence is the status, the turn is not
  // acknowledged, and the session goes on. Delivered again, the turn gets its stored reply
  // without a second turn.
  const auto turns = [&] {
    std::size_t n = 0;
    for (const auto& r : model.requests()) n += r.body.find("\"tools\"") != std::string::npos;
    return n;
  };
  const auto frames_of = [&](const std::string& type) {
    std::vector<json> out;
    // The record is held in a local because looping straight over a member of the returned
    // temporary could leave the loop with a dangling reference.
    const json record = connector.record();
    for (const auto& f : record["frames"])
      if (f["frame"]["type"] == type) out.push_back(f["frame"]);
    return out;
  };
  const std::size_t turns_before = turns();
  // The mode has to change before the turn is pushed, or the reply could still be delivered.
  connector.call("POST", "/outbound-mode", json{{"mode", "fail:chat not found"}}.dump());
  // The copy keeps the sender and chat, so the allowed row still applies; the new message id makes
  // it a separate turn.
  json next = turn;
  next["bufferId"] = "buf-2";
  next["event"]["message_id"] = 78;
  next["event"]["text"] = "And the deploy?";
  connector.call("POST", "/inbound", json{{"gateway", "gw-home"}, {"text", next.dump()}}.dump());
  ASSERT_TRUE(test::eventually([&] {
    return test::channel_status_is(status(), "The relay connector could not deliver the reply: chat not found");
  }, 60s)) << status().dump();
  // The single acknowledgement is still the one for buf-1.
  EXPECT_EQ(frames_of("inbound_ack").size(), 1u);
  EXPECT_EQ(turns(), turns_before + 1);
  connector.call("POST", "/outbound-mode", json{{"mode", "success"}}.dump());
  // Only the buffer id changes; message id 78 stays, which makes this the same turn delivered
  // again.
  next["bufferId"] = "buf-3";
  connector.call("POST", "/inbound", json{{"gateway", "gw-home"}, {"text", next.dump()}}.dump());
  ASSERT_TRUE(test::eventually([&] { return frames_of("inbound_ack").size() == 2; }, 60s)) << connector.record().dump();
  EXPECT_EQ(frames_of("inbound_ack").back()["bufferId"], "buf-3");
  const auto outbound_frames = frames_of("outbound");
  // Three frames: the reply to 77, the failed reply to 78 and its second sending.
  ASSERT_EQ(outbound_frames.size(), 3u);
  EXPECT_EQ(outbound_frames.back()["action"]["content"], kReply);
  EXPECT_EQ(outbound_frames.back()["action"]["reply_to"], "78");
  EXPECT_EQ(turns(), turns_before + 1);
  EXPECT_EQ(connector.record()["upgrades"].size(), 1u) << "the failed reply ended no session";
  std::ifstream in(home.log());
  const std::string log((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(log.find("Relay turn not delivered"), std::string::npos) << log;
  EXPECT_EQ(log.find("Relay channel unavailable"), std::string::npos) << log;
}

// Saving a connection checks its address by the rules the connection then dials with, and
// asks the connector's plain address whether it answers.
TEST(RelayEndToEnd, SavingChecksTheAddressAsTheConnectionDialsIt) {
  // A 404 is enough for saving to succeed: the connector has to answer, not to serve a page.
  test::RawHttpServer connector([](const test::RawRequest&) { return test::RawReply::text(404, "no such page"); });
  test::ProgramHome home;
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  auto save = [&](const std::string& url) {
    const json draft{{"provider", "relay"}, {"name", "Connector"}, {"companionId", "quon"}, {"enabled", false},
                     {"config", {{"url", url}, {"gateway_id", "gw-home"}}}, {"secrets", {{"secret", "s"}}}};
    return settings->call("channel_save", {{"draft", draft}});
  };
  const std::string base = fmt::format("http://127.0.0.1:{}", connector.port());
  // A query, a fragment and a missing host are each refused.
  for (const std::string& url : {base + "/?x=1", base + "/a#b", std::string("wss://")}) {
    const Json refused = save(url);
    EXPECT_EQ(refused.value("error", Json()), "Enter the Connector URL as wss://host.") << url << refused.dump();
  }
  // Checked before the good save, so it shows that the refused addresses caused no request.
  EXPECT_TRUE(connector.requests().empty());
  const Json saved = save(base + "/relay/");
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const auto seen = connector.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  // The saved path /relay/ is not part of the probe, which asks for the root.
  EXPECT_EQ(seen[0].target, "/");
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
