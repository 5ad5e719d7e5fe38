// Mattermost against loopback peers speaking its REST API v4 and its WebSocket, with the
// channel core's real store and gate: which "posted" events are direct messages to answer,
// replies posted in pieces of 4000 characters with mentions off (also at an address the
// person wrote with "/api/v4"), and the socket run: the authentication challenge, the
// companion's reply to a direct message, frames that are skipped, and how a run ends.
#include <gtest/gtest.h>

#include "app/channels/mattermost/mattermost.h"
#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
namespace {

using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

constexpr std::string_view kBot = "botuserid00000000000000000";
constexpr std::string_view kAna = "anauserid000000000000000000";

std::string posted(std::string channel_type, json post, std::optional<std::string> sender_name = "@ana") {
  json data{{"channel_type", channel_type}, {"post", post.dump()}};
  if (sender_name) data["sender_name"] = *sender_name;
  return json{{"event", "posted"}, {"data", data}, {"seq", 7}}.dump();
}

json post_of(std::string user, std::string message, std::string type = "") {
  return json{{"id", "p1"}, {"user_id", user}, {"channel_id", "dmchannel1"}, {"message", message}, {"type", type}};
}

TEST(MattermostEvents, OnlyOtherPeoplesDirectMessagesAreTaken) {
  const std::string ana(kAna);
  const struct {
    const char* name;
    std::string event;
    std::optional<std::string> text;
    std::string sender_name = "@ana";
  } cases[] = {
      {"a direct message", posted("D", post_of(ana, "  Hi Quon \n")), "Hi Quon"},
      {"no sender name", posted("D", post_of(ana, "Hi"), std::nullopt), "Hi", ana},
      {"a blank sender name", posted("D", post_of(ana, "Hi"), "  "), "Hi", ana},
      {"an open channel", posted("O", post_of(ana, "Hi")), std::nullopt},
      {"a private channel", posted("P", post_of(ana, "Hi")), std::nullopt},
      {"a group message", posted("G", post_of(ana, "Hi")), std::nullopt},
      {"the bot's own post", posted("D", post_of(std::string(kBot), "Hi")), std::nullopt},
      {"a system post", posted("D", post_of(ana, "joined", "system_join_channel")), std::nullopt},
      {"a blank message", posted("D", post_of(ana, " \t ")), std::nullopt},
      {"a post that is not JSON",
       json{{"event", "posted"}, {"data", {{"channel_type", "D"}, {"post", "{not json"}}}}.dump(), std::nullopt},
      {"a post without channel",
       posted("D", json{{"user_id", ana}, {"message", "Hi"}}), std::nullopt},
      {"another event", json{{"event", "typing"}, {"data", {{"channel_type", "D"}}}}.dump(), std::nullopt},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto inbound = mattermost_parse_event(json::parse(tc.event), kBot);
    ASSERT_EQ(inbound.has_value(), tc.text.has_value());
    if (!inbound) continue;
    EXPECT_EQ(inbound->text, *tc.text);
    EXPECT_EQ(inbound->sender_id, ana);
    EXPECT_EQ(inbound->sender_name, tc.sender_name);
    EXPECT_EQ(inbound->chat_key, "dmchannel1");
  }
}

TEST(MattermostSend, RepliesArePostedInPiecesOf4000WithMentionsOff) {
  int status = 201;
  test::RawHttpServer server{[&status](const test::RawRequest&) { return test::RawReply::text(status, "{}"); }};
  AsyncRuntime runtime{1, 1};
  const std::string text = std::string(8000, 'a') + "b";
  ASSERT_TRUE(run_on(runtime, mattermost_send(server.url(""), "mm-token", "chan1", text)).ok());
  ASSERT_TRUE(run_on(runtime, mattermost_send(server.url(""), "mm-token", "chan1", "")).ok());
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].body, OrderedJson({{"channel_id", "chan1"}, {"message", std::string(4000, 'a')},
                                {"props", {{"disable_mentions", true}}}}).dump());
  EXPECT_EQ(json::parse(seen[2].body)["message"], "b");
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/api/v4/posts");
    EXPECT_EQ(r.header("authorization"), "Bearer mm-token");
  }

  status = 403;
  auto refused = run_on(runtime, mattermost_send(server.url(""), "mm-token", "chan1", text));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Mattermost refused the reply (HTTP 403).");
  EXPECT_EQ(server.requests().size(), 4u);

  // The address as some people copy it: the paths are not put after a second "/api/v4".
  for (const std::string& written : {server.url("/api/v4"), server.url("/api/v4/"), server.url("//")})
    EXPECT_EQ(mattermost_api_base(written), server.url("")) << written;
  runtime.shutdown(std::chrono::seconds(5));
}

class MattermostRunTest : public test_support::ChannelFixture {
 protected:
  MattermostRunTest() {
    allow(kAna, "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "mm-token").ok());
  }

  // The server: users/me over HTTP, then the socket's answers to the challenge.
  std::unique_ptr<test::GatewayPeer> serve(std::vector<std::string> after_auth) {
    test::GatewayOptions options;
    options.http = [](const test::RawRequest& r) -> std::optional<std::string> {
      if (r.target == "/api/v4/users/me") return json{{"id", kBot}, {"username", "quonbot"}}.dump();
      return std::nullopt;
    };
    auto on_frame = [after_auth](const std::string& frame) {
      const json sent = json::parse(frame, nullptr, false);
      if (sent.value("action", "") == "authentication_challenge") return after_auth;
      return std::vector<std::string>{};
    };
    return std::make_unique<test::GatewayPeer>(std::vector<std::string>{}, on_frame, options);
  }
  std::string http_of(const test::GatewayPeer& peer) { return "http" + peer.url("").substr(2); }
  void run_connection(const test::GatewayPeer& peer) {
    conn = connection("mattermost", json{{"url", http_of(peer) + "/"}}.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "mattermost",
                          .connection_id = std::string(kConn), .generation = 1};
    state.services.sleep = [this](std::chrono::milliseconds) -> Task<void> {
      ++sleeps;
      // A reply still on its way when the connection goes off is refused, so the run ends only
      // once the replies the test waits for went out (or after a bound, for a test that then fails).
      for (int i = 0; i < 1000 && dispatched_texts().size() < replies_due; ++i)
        co_await sleep_for(std::chrono::milliseconds(10));
      auto disable = [this] { return disable_connection(); };
      (void)co_await run_blocking_on(&runtime, std::move(disable));
    };
    run_on(runtime, framed_runner(mattermost_frame(), run_mattermost)(context));
  }
  // The first back-off ends the test's runner: the next pass finds the connection off.
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }

  ChannelConnection conn;
  std::atomic<int> sleeps{0};
  std::size_t replies_due = 0;  // set before the run
};

TEST_F(MattermostRunTest, ADirectMessageIsAnsweredAndTheRunEndsWhenTheServerCloses) {
  const std::string ana(kAna);
  auto peer = serve({json{{"seq_reply", 1}, {"status", "OK"}}.dump(), "not json at all",
                     std::string(test::GatewayPeer::kBinary) + "\x01\x02",
                     posted("O", post_of(ana, "in town square")), posted("D", post_of(ana, "Hello Quon")),
                     std::string(test::GatewayPeer::kClose)});
  replies_due = 1;
  run_connection(*peer);
  ASSERT_TRUE(peer->wait_for_frames(1));
  EXPECT_EQ(peer->received().at(0), OrderedJson({{"seq", 1}, {"action", "authentication_challenge"}, {"data", {{"token", "mm-token"}}}}).dump());
  ASSERT_TRUE(test::eventually([&] { return !dispatched_texts().empty(); }));
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].text.find("Hello Quon"), std::string::npos);
  EXPECT_EQ(dispatched_texts().at(0).target, "dmchannel1");
  EXPECT_EQ(status_of(), "Mattermost closed the connection.");
  EXPECT_NE(log_text().find("Mattermost connected as @quonbot"), std::string::npos);
  EXPECT_NE(log_text().find("Mattermost channel unavailable: Mattermost closed the connection."), std::string::npos);
}

TEST_F(MattermostRunTest, ATokenTheSocketRefusesStopsTheRunner) {
  auto peer = serve({json{{"seq_reply", 1}, {"status", "FAIL"}, {"error", {{"id", "api.web_socket_router.not_authenticated.app_error"}}}}.dump()});
  run_connection(*peer);
  EXPECT_EQ(status_of(), "Mattermost rejected this token.");
  EXPECT_EQ(sleeps.load(), 0);
}

}  // namespace
}  // namespace qv::channels
