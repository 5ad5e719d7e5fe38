// A ClickClack connection through the real quonvelli binary: saved from Settings with a bot
// token (the check finds the bot and its workspace), it follows the scripted server's
// realtime socket and answers a direct message in its conversation, quoting it.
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

constexpr std::string_view kReply = "Hello from Quon on ClickClack.";

TEST(ClickClackEndToEnd, ASavedClickClackConnectionAnswersADirectMessage) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    // Requests without tools get a dash instead of the reply, so if text from such a side request
    // were posted to the chat, the check of the body below would fail.
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    return test::FakeProvider::chat_completion(std::string(kReply));
  });
  test::ProgramHome home;
  test::NodePeer server(home.root.path(), "clickclack_server.mjs", json::object(),
                        test::source_path("tests/support/clickclack").string());
  // The home must point at the fake provider before the program starts, and the scripted server
  // must already be up, since its port goes into the connection's config.
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home);
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  const json draft{{"provider", "clickclack"}, {"name", "ClickClack"}, {"companionId", "quon"}, {"enabled", true},
                   {"config", {{"url", fmt::format("http://127.0.0.1:{}", server.port())}, {"workspace", "team"}}},
                   {"secrets", {{"token", "cc-token"}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  // Allowing the sender needs the id that saving returned, and has to happen before the message
  // arrives; otherwise u-ana would be an unknown sender.
  test::allow_owner(home, id, "u-ana");
  auto listed = [&] { return test::listed_connection(*settings, id); };
  // The message is sent only after the connection is up, because what a workspace already holds at
  // the first connection counts as old and is not answered.
  ASSERT_TRUE(test::eventually([&] { return test::channel_status_is(listed(), "Connected"); }, 30s)) << listed().dump();

  server.call("POST", "/say", json{{"id", "m-1"}, {"text", "Are you there?"}, {"message", {{"direct_conversation_id", "d9"}}}}.dump());
  ASSERT_TRUE(test::eventually([&] { return server.record()["posts"].size() == 1; }, 60s)) << server.record().dump();
  const json post = server.record()["posts"][0];
  EXPECT_EQ(post["path"], "/api/dms/d9/messages");
  // The nonce is made of the provider, the message id and the number of the part. This reply fits
  // in one part, so m-1 gives clickclack:m-1-0.
  EXPECT_EQ(post["body"], json({{"body", kReply}, {"quoted_message_id", "m-1"}, {"nonce", "clickclack:m-1-0"}}));
}

}  // namespace
}  // namespace qv
