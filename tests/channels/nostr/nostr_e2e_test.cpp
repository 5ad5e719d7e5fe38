// A Nostr connection through the real quonvelli binary against a small relay built on ws and
// nostr-tools: the save reaches the relay, the runner subscribes to the bot's direct messages,
// and the owner's encrypted message is answered with one nostr-tools decrypts.
#include <gtest/gtest.h>

#include "app/channels/nostr/nostr.h"
#include "tests/channels/buzz/node_relay.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {
using namespace qv::channels::nostr;

using namespace std::chrono_literals;
using nlohmann::json;

// Follows one direct message through a scripted model, a relay peer and the running program. The
// order matters: the connection is saved, Ana is allowed under the returned id, the relay reports
// a subscription, and only then is her question sent. Both identities come from fixed private keys
// whose public halves pub_of derives, so the grant, the addressing and the checks agree.
constexpr std::string_view kBotHex = "1111111111111111111111111111111111111111111111111111111111111111";
constexpr std::string_view kAnaHex = "2222222222222222222222222222222222222222222222222222222222222222";
constexpr std::string_view kReply = "Hello from Quon over Nostr.";

// Dereferences the parsed key unchecked, so it suits only constants known to be valid private
// keys.
std::string pub_of(std::string_view hex) { return channels::nostr::nostr_private_key(hex)->public_hex; }

TEST(NostrEndToEnd, ASavedNostrConnectionAnswersAnEncryptedDirectMessage) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  // Declared before the relay, which works in its directory, so the home is still there while the
  // relay shuts down.
  test::ProgramHome home;
  test::NodePeer relay(home.root.path(), "dm_relay.mjs", json::object());
  const std::string url = fmt::format("ws://127.0.0.1:{}", relay.port());
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const json draft{{"provider", "nostr"}, {"name", "Quon on Nostr"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"relays", url}}}, {"secrets", {{"private_key", std::string(kBotHex)}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, pub_of(kAnaHex), "Ana");
  // A fatal assertion inside a helper returns from that helper only; this check stops the test as
  // well.
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return !relay.record()["reqs"].empty(); }, 30s));

  const json asked = relay.call("POST", "/dm",
                                json{{"key", kAnaHex}, {"to", pub_of(kBotHex)}, {"text", "is the build green?"}}.dump());
  json reply;
  ASSERT_TRUE(test::eventually([&] {
    const json record = relay.record();
    for (const auto& p : record["published"])
      if (p["event"]["pubkey"] == pub_of(kBotHex)) reply = p;
    return !reply.is_null();
  }, 60s));
  EXPECT_TRUE(reply["valid"]) << reply.dump();
  EXPECT_EQ(reply["event"]["tags"], json::array({json::array({"p", pub_of(kAnaHex)})}));
  // Decrypted with Ana's private key and the bot's public key, as the real recipient would do it.
  const json read = relay.call(
      "POST", "/decrypt", json{{"key", kAnaHex}, {"from", pub_of(kBotHex)}, {"content", reply["event"]["content"]}}.dump());
  EXPECT_EQ(read["text"], kReply) << read.dump();
}

}  // namespace
}  // namespace qv
