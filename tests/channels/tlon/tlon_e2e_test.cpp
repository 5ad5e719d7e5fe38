// A Tlon connection through the real quonvelli binary against a scripted ship: the save signs
// in, the runner subscribes to the chat app and reads the event stream, and a DM from an
// allowed ship is answered as a chat poke after the DM invitation is accepted.
#include <gtest/gtest.h>

#include "tests/channels/tlon/eyre_ship.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kReply = "Hello from Quon on Tlon.";
constexpr std::string_view kCode = "lidlut-tabwed-pillex-ridrup";

TEST(TlonEndToEnd, ASavedTlonConnectionAnswersADirectMessage) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::EyreShip ship(home.root.path(), json{{"ship", "zod"}, {"code", kCode}});
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const json draft{{"provider", "tlon"}, {"name", "Quon on Tlon"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", ship.url()}, {"ship", "~zod"}}}, {"secrets", {{"code", std::string(kCode)}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, "~nec", "~nec");
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(test::eventually([&] { return !ship.record()["streams"].empty(); }, 30s));

  ship.say("~nec", "is the build green?");
  ASSERT_TRUE(test::eventually([&] { return !ship.pokes("chat-dm-action").empty(); }, 60s));
  const json post = ship.pokes("chat-dm-action")[0]["json"];
  EXPECT_EQ(post["ship"], "~nec");
  EXPECT_EQ(post["diff"]["delta"]["add"]["memo"]["content"], json::array({{{"inline", {std::string(kReply)}}}}));
  EXPECT_EQ(ship.pokes("chat-dm-rsvp").size(), 1u);
}

}  // namespace
}  // namespace qv
