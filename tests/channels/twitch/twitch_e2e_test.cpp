// A Twitch chat bot through the real quonvelli binary, in a private network where Twitch's
// token check and its chat WebSocket answer under their own host names: saved from Settings
// (the save checks the token's login), logged in with the cleaned token, joined to the
// channel after the welcome, and answering a tagged message that mentions it in the channel.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class TwitchEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(TwitchEndToEnd, ASavedBotJoinsItsChannelAndAnswersAMention) {
  const std::vector<std::string> hosts = {"id.twitch.tv", "irc-ws.chat.twitch.tv"};
  const auto cert = ca.issue(hosts);
  test::Gate gate;
  std::atomic<int> validations{0};
  test::GatewayOptions options;
  options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    if (r.target != "/oauth2/validate" || r.header("authorization") != "OAuth tok-123") return {401, R"({"status":401})"};
    ++validations;
    return {200, R"({"client_id":"c1","login":"quonbot","scopes":["chat:read","chat:edit"],"user_id":"900","expires_in":5000})"};
  };
  test::GatewayPeer chat(
      {},
      [&](const std::string& frame) -> std::vector<std::string> {
        if (frame.starts_with("NICK "))
          return {":tmi.twitch.tv 001 quonbot :Welcome, GLHF!\r\n:tmi.twitch.tv 376 quonbot :>\r\n"};
        if (frame.starts_with("JOIN #")) {
          gate.wait();
          return {":quonbot!quonbot@quonbot.tmi.twitch.tv JOIN #anachannel\r\n",
                  "@badge-info=;color=;display-name=Ana\\sB;user-id=4242 :ana!ana@ana.tmi.twitch.tv PRIVMSG "
                  "#anachannel :@QuonBot, hello   there\r\n"};
        }
        if (frame.starts_with("PING")) return {"PONG :tmi.twitch.tv\r\n"};
        return {};
      },
      options);
  start_at(hosts, chat.port());

  const Json draft = {{"provider", "twitch"},
                      {"name", "Stream chat"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"username", "@QuonBot"}, {"channel", "#AnaChannel"}}},
                      {"secrets", {{"access_token", " OAuth:tok-123 "}}}};
  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  EXPECT_GE(validations.load(), 1) << "the save checks the token at Twitch";
  test::allow_owner(home, id, "4242");
  gate.open();

  const auto reply = [&] {
    for (const auto& f : chat.received())
      if (f.starts_with("PRIVMSG #anachannel :")) return f;
    return std::string();
  };
  ASSERT_TRUE(test::eventually([&] { return !reply().empty(); }, 60s)) << net->log();
  EXPECT_EQ(reply(), "PRIVMSG #anachannel :Hello from Quon.\r\n");
  const auto frames = chat.received();
  ASSERT_GE(frames.size(), 4u);
  EXPECT_EQ(frames[0], "CAP REQ :twitch.tv/tags twitch.tv/commands\r\n");
  EXPECT_EQ(frames[1], "PASS oauth:tok-123\r\n");
  EXPECT_EQ(frames[2], "NICK quonbot\r\n");
  EXPECT_EQ(frames[3], "JOIN #anachannel\r\n");
  const auto prompts = model_prompts();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find(", hello there") != std::string::npos; }));
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
