// A Buzz connection through the real quonvelli binary against a workspace relay built on
// nostr-tools: the save logs the bot in and finds its room, the runner subscribes, and the
// owner's mention is answered in its thread with an event the relay verifies.
#include <gtest/gtest.h>

#include "app/channels/nostr/nostr.h"
#include "app/channels/store.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {
using namespace qv::channels::nostr;

using namespace std::chrono_literals;
using nlohmann::json;

// Drives the program from outside as one long scenario, with a scripted model and a relay running
// beside it. The program's home is pointed at the model before the program starts, and the
// connection is saved over the settings socket. The owner's row then goes straight into the
// database, and the mention is sent once the room subscription shows up in the relay's record.
constexpr std::string_view kBotHex = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kAnaHex = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kRelayHex = "3333333333333333333333333333333333333333333333333333333333333333";
constexpr std::string_view kReply = "Hello from Quon in the room.";

std::string pub_of(std::string_view hex) { return *channels::nostr::buzz_public_key_hex(*channels::nostr::buzz_private_key(hex)); }

TEST(BuzzEndToEnd, ASavedBuzzConnectionAnswersTheOwnersMentionInItsThread) {
  test::FakeProvider model;
  // Requests that offer no tools get "-", so the checked sentence can come only from a request
  // that carries them.
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::NodeRelay relay(home.root.path(), json{{"relayKey", kRelayHex}, {"members", {pub_of(kBotHex)}},
                                               {"botRoles", {{"team", "bot"}}},
                                               {"profile", {{"key", kBotHex}, {"name", "Quon"}}}});
  relay.author = std::string(kAnaHex);
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const json draft{{"provider", "buzz"}, {"name", "Team Buzz"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", "http" + relay.url().substr(2)}}}, {"secrets", {{"key", kBotHex}}}};
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  {
    // Points this process at the program's data directory, so the store opened here is the
    // program's own. The row must exist before the mention for its sender to count as owner.
    test::ScopedEnv appdata("APPDATA", home.data().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("INSERT INTO channel_allowed (connection_id, sender_id, role, sender_name) VALUES (?1, ?2, "
                        "'owner', 'Ana')",
                        id, pub_of(kAnaHex))
                    .ok());
  }
  ASSERT_TRUE(test::eventually([&] {
    const json record = relay.record();
    for (const auto& r : record["reqs"])
      if (r[0] == "room-0") return true;
    return false;
  }, 30s));

  const json asked = relay.say("@Quon is the build green?", json::array(), "team");
  json reply;
  // Only kind 9 events are room replies; the variable stays null until one is published.
  ASSERT_TRUE(test::eventually([&] {
    const json record = relay.record();
    for (const auto& p : record["published"])
      if (p["event"]["kind"] == 9) reply = p;
    return !reply.is_null();
  }, 60s));
  EXPECT_TRUE(reply["valid"]) << reply.dump();
  EXPECT_EQ(reply["event"]["content"], kReply);
  // The question stood in no thread, so root and replied message are the same event and one
  // "reply" tag names both.
  EXPECT_EQ(reply["event"]["tags"], json({{"h", "team"}, {"e", asked["id"], "", "reply"}}));
}

}  // namespace
}  // namespace qv
