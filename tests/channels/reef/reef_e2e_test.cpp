// A Reef connection through the real quonvelli binary: saved from Settings with its sign-in
// token, it registers its handle on the scripted relay, pins its friend, and a sealed mail
// from the friend is answered with a sealed reply and a signed receipt, each opened and
// checked by the relay's independent code. A save without the relay's address is refused.
#include <gtest/gtest.h>

#include "tests/channels/agent_channel_e2e.h"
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

constexpr std::string_view kReply = "Hello Ana, Quon here.";

TEST(ReefEndToEnd, ASavedReefConnectionAnswersAFriendsSealedMail) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::NodePeer relay(home.root.path(), "reef_relay.mjs",
                       json{{"handle", "quon"}, {"token", "tok-1"},
                            {"peers", {{"ana", {{"seed", "CQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQk"},
                                                {"x", "CgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgoKCgo"}}}}}},
                       test::source_path("tests/support/reef").string());
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  // No relay is assumed: without one the save asks for it, as for every required address.
  json draft{{"provider", "reef"}, {"name", "Reef"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"handle", "@Quon"}}}, {"secrets", {{"token", "tok-1"}}}};
  const json refused = settings->call("channel_save", {{"draft", draft}});
  EXPECT_EQ(refused.value("error", ""), "Enter the Relay URL.") << refused.dump();
  draft["config"]["relay"] = fmt::format("http://127.0.0.1:{}", relay.port());
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, "ana");
  auto listed = [&] { return test::listed_connection(*settings, id); };
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(), "Connected"); }, 30s)) << listed().dump();
  EXPECT_TRUE(listed()["note"].get<std::string>().starts_with("@quon · safety number ")) << listed().dump();

  const json mail = relay.call("POST", "/say", json{{"from", "ana"}, {"text", "Hi Quon, are you there?"}}.dump());
  ASSERT_TRUE(test::eventually([&] { return relay.record()["acks"].size() == 1; }, 60s)) << relay.record().dump();
  const json record = relay.record();
  ASSERT_EQ(record["sent"].size(), 1u) << record.dump();
  EXPECT_EQ(record["sent"][0]["to"], "ana");
  EXPECT_EQ(record["sent"][0]["inner"]["text"], kReply);
  EXPECT_EQ(record["sent"][0]["inner"]["replyTo"], mail["envelope"]["id"]);
  EXPECT_TRUE(record["acks"][0]["valid"]) << record["acks"].dump();
  EXPECT_EQ(record["badSignatures"], 0);
}

}  // namespace
}  // namespace qv
