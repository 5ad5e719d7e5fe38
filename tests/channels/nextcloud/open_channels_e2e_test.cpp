// Through the real quonvelli binary, each service a scripted peer on loopback at the address
// the connection's own settings give: a Nextcloud Talk connection saved from Settings signs
// in as the bot, long-polls its conversation and answers the owner's message there; a
// SimpleX connection is checked with one /contacts command and answers the owner's direct
// message through the simplex-chat client's WebSocket; a Home Assistant connection turns a
// watched door's change into a companion turn whose answer becomes a notification.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/open_channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/running_program.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/saved_channel.h"
#include "tests/support/ws_client.h"

namespace qv {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs three separate scenarios that share one shape: a scripted service peer is built first, then
// a Program with its model, home, child process and settings socket, and a connection is saved
// through channel_save. The test then waits until the answer turns up at the peer. The model
// handler gives this text only to a request that carries tools, so finding it at the peer shows
// that the message went through a companion turn. For Nextcloud and SimpleX the owner is allowed
// after the save, because the grant needs the id the save returns.
constexpr std::string_view kReply = "Hello from Quon on a self-hosted server.";

// Opens the log afresh on each call, so a polling caller sees lines written since the last look. A
// log that does not exist yet gives an empty string.
std::string program_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Asks for the listing again each time. An error reply and an unknown id both give a null Json, so
// a caller can poll without handling either.
Json listed(test::WsClient& settings, const std::string& id) {
  const Json listing = settings.call("channel_list");
  for (const auto& c : listing.value("ok", Json::array()))
    if (c["id"] == id) return c;
  return Json();
}

// Members are destroyed in reverse order: the socket goes first, then the child process, then the
// home and the model it was using. Keep that order when adding fields.
struct Program {
  test::FakeProvider model;
  test::ProgramHome home;
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;

  // GoogleTest's fatal assertions cannot be used in a constructor, so a failed connect leaves
  // settings null and each test has to check it before the first call.
  Program() {
    model.set_handler([](const test::RecordedRequest& request) {
      if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
      return test::FakeProvider::chat_completion(std::string(kReply));
    });
    test::point_quon_at_gateway(home, model.base_url());
    program = std::make_unique<test::RunningProgram>(home);
    EXPECT_TRUE(program->started());
    settings = program->connect("settings");
    if (settings) {
      EXPECT_TRUE(test::store_gateway_key(*settings));
    }
  }
};

TEST(OpenChannelsEndToEnd, ANextcloudTalkConnectionAnswersItsOwnerInAConversation) {
  test::NextcloudPeer server;
  server.add_room("dm1", 1);
  Program p;
  ASSERT_TRUE(p.settings);
  Json draft{{"provider", "nextcloud-talk"}, {"name", "Talk"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"url", server.base_url() + "/index.php/"}, {"username", "quonbot"}}},
             {"secrets", {{"app_password", "wrong-pw"}}}};
  // A wrong password must fail the save itself, with the service's own reason. The same draft is
  // then corrected and saved again.
  const Json refused = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("Nextcloud rejected this username or app password."),
            std::string::npos);

  draft["secrets"]["app_password"] = "app-pw";
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  test::allow_owner(p.home, id, "users/ana");
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(*p.settings, id), "Connected"); }, 30s))
      << program_log(p.home);
  // Waiting for the long poll means the message below is posted while the runner is already
  // listening in dm1.
  ASSERT_TRUE(server.wait_for("/ocs/v2.php/apps/spreed/api/v1/chat/dm1?lookIntoFuture=1", 1));

  server.post("dm1", "users/ana", "Hi Quon");
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& posted : server.posted())
      if (posted.message == kReply && posted.token == "dm1") return true;
    return false;
  }, 60s)) << program_log(p.home);
  EXPECT_NE(program_log(p.home).find("Nextcloud Talk connected"), std::string::npos);
}

TEST(OpenChannelsEndToEnd, ASimplexConnectionAnswersItsOwnerThroughTheClient) {
  const json item = test::simplex_direct_item(5, "ana", "Hi Quon");
  test::SimplexCliPeer client(json::parse(R"([{"contactId":5,"localDisplayName":"ana"}])"),
                              {json{{"resp", {{"type", "newChatItems"}, {"chatItems", json::array({item})}}}}.dump()});
  // Until the owner is known each socket is closed after the contacts answer.
  *client.serve_events = false;
  // Started only after serve_events is off, so even the check made during the save cannot be
  // handed ana's message before she is allowed.
  Program p;
  ASSERT_TRUE(p.settings);
  const Json draft{{"provider", "simplex"}, {"name", "SimpleX"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"ws_url", client.url()}}}};
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  // Read without waiting: the contacts command has to have gone out by the time the save returns.
  ASSERT_FALSE(client.commands().empty());
  EXPECT_EQ(client.commands().front(), R"({"corrId":"verify-1","cmd":"/contacts"})");
  // A socket the client closes is a pass that failed; the runner says so and tries again.
  ASSERT_TRUE(test::eventually([&] {
    return program_log(p.home).find("SimpleX channel unavailable: The SimpleX CLI closed the WebSocket.") != std::string::npos;
  }, 30s)) << program_log(p.home);
  // The contactId 5 from the contacts answer, written as text, is both the sender allowed here and
  // the contact the reply must go to.
  test::allow_owner(p.home, id, "5");
  *client.serve_events = true;
  // Nothing restarts the connection here; the runner's own next attempt has to pick up the served
  // message.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& s : client.sends())
      if (s.text == kReply && s.contact == "5") return true;
    return false;
  }, 60s)) << program_log(p.home);
}

TEST(OpenChannelsEndToEnd, AHomeAssistantChangeIsAnsweredWithANotification) {
  test::HomeAssistantScript script;
  script.events = {test::ha_state_changed("binary_sensor.front_door", "off", "on", {{"friendly_name", "Front door"}})};
  test::HomeAssistantPeer home(script);
  Program p;
  ASSERT_TRUE(p.settings);
  Json draft{{"provider", "home-assistant"}, {"name", "Home"}, {"companionId", "quon"}, {"enabled", true},
             {"config", {{"url", home.base_url() + "/"}, {"entities", "binary_sensor.front_door"}}},
             {"secrets", {{"token", "wrong-token"}}}};
  const Json refused = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(refused.contains("error")) << refused.dump();
  EXPECT_NE(refused["error"].get<std::string>().find("Home Assistant rejected this access token."), std::string::npos);

  draft["secrets"]["token"] = "ha-token";
  const Json saved = p.settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  ASSERT_TRUE(home.wait_for_notifications(1, 60s)) << program_log(p.home);
  const json note = json::parse(home.notifications().front().body);
  EXPECT_EQ(note, json({{"title", "Quonvelli"}, {"message", kReply}}));
  // The first frame holds the second token, so the save refused for wrong-token left no frame
  // before it.
  EXPECT_EQ(home.frames().at(0), R"({"type":"auth","access_token":"ha-token"})");
}

}  // namespace
}  // namespace qv
