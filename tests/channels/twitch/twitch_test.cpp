// Twitch chat against a scripted IRC-over-WebSocket peer: how lines, tags and mentions are
// read, how a reply is prepared and paced, and whole runs: login, one JOIN at the welcome, a
// PING beside a chat line in one frame, the turn and its pieces, and the stop on a refused
// token.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/channels/secrets.h"
#include "app/channels/twitch/twitch.h"
#include "app/core/utf8.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using nlohmann::json;

TEST(TwitchLines, WelcomeLinesAreTheServersOwnNumerics) {
  for (std::string_view numeric : {"001", "002", "003", "376"})
    EXPECT_TRUE(twitch_is_welcome(fmt::format(":tmi.twitch.tv {} mybot :Welcome", numeric), "tmi.twitch.tv"));
  for (std::string_view line : {":tmi.twitch.tv 004 mybot :-", ":tmi.twitch.tv 375 mybot :-",
                                ":other.example 001 mybot :Welcome", "tmi.twitch.tv 001 mybot", ":tmi.twitch.tv 0011 x"})
    EXPECT_FALSE(twitch_is_welcome(line, "tmi.twitch.tv")) << line;
}

TEST(TwitchLines, PrivmsgsAreReadWithTheirTags) {
  auto tagged = twitch_parse_privmsg(
      "@display-name=Ana\\sB;flag;user-id=42;odd=a\\:b\\\\c\\n;end=x\\ :AnaB!anab@anab.tmi.twitch.tv PRIVMSG #Room :hi there");
  ASSERT_TRUE(tagged);
  EXPECT_EQ(tagged->login, "AnaB");
  EXPECT_EQ(tagged->channel, "#room");
  EXPECT_EQ(tagged->text, "hi there");
  EXPECT_EQ(tagged->tags.at("display-name"), "Ana B");
  EXPECT_EQ(tagged->tags.at("user-id"), "42");
  EXPECT_EQ(tagged->tags.at("odd"), "a;b\\cn");
  EXPECT_EQ(tagged->tags.at("end"), "x\\");
  EXPECT_FALSE(tagged->tags.contains("flag"));
  for (std::string_view line : {":ana!a@h privmsg #room :hi", "@a=b", "ana PRIVMSG #room :hi", ":ana!a@h PRIVMSG #room hi",
                                ":ana!a@h NOTICE #room :hi"})
    EXPECT_FALSE(twitch_parse_privmsg(line)) << line;
}

TEST(TwitchLines, OnlyAWholeAtMentionAddressesTheBot) {
  const struct {
    std::string text;
    std::optional<std::string> out;
  } cases[] = {
      {"hey @MyBot, how are you", "hey , how are you"},
      {"thanks @mybot", "thanks"},
      {"a @mybot  in   the middle", "a in the middle"},
      {"@mybot2 hi", std::nullopt},
      {"@mybot_ hi", std::nullopt},
      {"@mybotx hi", std::nullopt},
      {"@mybotä hi", std::nullopt},
      {"mybot hi", std::nullopt},
      {"@mybot", std::nullopt},
      {"@other @mybot! go", "@other ! go"},
      {"@mybotx then @mybot yes", "@mybotx then yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(twitch_strip_mention(c.text, "MyBot"), c.out) << c.text;
  EXPECT_FALSE(twitch_strip_mention("@ hi", ""));
}

TEST(TwitchLines, RepliesArePlainSingleLinesInPiecesOf480) {
  EXPECT_EQ(markdown_links_to_text("see [the docs](https://x.test/a) and [b](c)."), "see the docs https://x.test/a and b c.");
  EXPECT_EQ(markdown_links_to_text("a [bracket without link and (x)"), "a [bracket without link and (x)");
  EXPECT_EQ(markdown_links_to_text("[a](b"), "[a](b");
  EXPECT_EQ(squash_whitespace("  one\n\ntwo \t three\u00a0four\u3000 "), "one two three four");
  EXPECT_TRUE(twitch_split_reply("").empty());
  const std::string long_text = std::string(479, 'a') + "😀" + "b";
  const auto pieces = twitch_split_reply(long_text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(utf8_length(pieces[0]), 480u);
  EXPECT_EQ(pieces[1], "b");
}

class TwitchRunTest : public test_support::ChannelFixture {
 protected:
  TwitchRunTest() {
    state.services.sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      co_return;
    };
  }
  void run(const test::GatewayPeer& peer, json config, std::optional<std::string> token = "oauth:tok123") {
    if (token) { EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "access_token", *token).ok()); }
    conn = connection("twitch", config.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "twitch",
                          .connection_id = std::string(kConn), .generation = 1};
    TwitchChat chat{.url = peer.url("/"), .host = "tmi.twitch.tv"};
    TransportRun transport = [chat](TransportPass& pass) { return run_twitch(pass, chat); };
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               framed_runner(twitch_frame(), std::move(transport))(context), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  }
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }

  ChannelConnection conn;
  std::vector<std::chrono::milliseconds> sleeps;  // guarded by mu
};

TEST_F(TwitchRunTest, LogsInJoinsOnceAndAnswersAMentionInPacedPieces) {
  std::string reply = "Read [the guide](https://example.org/guide)\n\nfirst.";
  while (utf8_length(reply) < 1000) reply += "  more words here";
  {
    std::lock_guard lock(mu);
    next_turn.reply = reply;
  }
  // Known by the platform's user id: a login-keyed sender would be asked to pair instead.
  allow("42", "owner");
  std::atomic<int> logins{0};
  const std::string chat =
      "PING :tmi.twitch.tv\r\n"
      "@display-name=Ana\\sB;user-id=42 :anab!anab@anab.tmi.twitch.tv PRIVMSG #Room :hey @MyBot tell me\r\n"
      ":mybot!mybot@mybot.tmi.twitch.tv PRIVMSG #room :@MyBot talking to myself\r\n"
      "@user-id= :cid!cid@cid.tmi.twitch.tv PRIVMSG #room :mybot without at\r\n";
  const std::string prepared = squash_whitespace(markdown_links_to_text(reply));
  const std::size_t expected = twitch_split_reply(prepared).size();
  ASSERT_GE(expected, 2u);
  std::atomic<std::size_t> pieces{0};
  auto on_frame = [&](const std::string& frame) -> std::vector<std::string> {
    if (frame.starts_with("NICK ")) {
      // The second login finds the connection turned off once it ends.
      if (++logins > 1) {
        (void)disable_connection();
        return {std::string(test::GatewayPeer::kClose)};
      }
      return {":tmi.twitch.tv 001 mybot :Welcome, GLHF!\r\n:tmi.twitch.tv 002 mybot :Your host is tmi.twitch.tv\r\n",
              ":tmi.twitch.tv 376 mybot :>\r\n"};
    }
    if (frame.starts_with("JOIN ")) return {chat};
    if (frame.starts_with("PRIVMSG ") && ++pieces == expected) return {std::string(test::GatewayPeer::kClose)};
    return {};
  };
  test::GatewayPeer peer({}, on_frame);
  run(peer, {{"username", " @@MyBot "}, {"channel", "##Room"}});

  const auto sent = peer.received();
  ASSERT_GE(sent.size(), 5 + expected);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5),
            (std::vector<std::string>{"CAP REQ :twitch.tv/tags twitch.tv/commands\r\n", "PASS oauth:tok123\r\n",
                                      "NICK mybot\r\n", "JOIN #room\r\n", "PONG :tmi.twitch.tv\r\n"}));
  std::string joined;
  for (std::size_t i = 5; i < 5 + expected; ++i) {
    ASSERT_TRUE(sent[i].starts_with("PRIVMSG #room :")) << sent[i];
    const std::string piece = sent[i].substr(15, sent[i].size() - 17);
    EXPECT_LE(utf8_length(piece), 480u);
    joined += piece;
  }
  EXPECT_EQ(joined, prepared);
  EXPECT_NE(prepared.find("the guide https://example.org/guide first."), std::string::npos);
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].text.find("hey tell me"), std::string::npos);
  {
    std::lock_guard lock(mu);
    // A pause before every piece after the first, then the back-off of the second login.
    ASSERT_GE(sleeps.size(), expected - 1);
    for (std::size_t i = 0; i + 1 < expected; ++i) EXPECT_EQ(sleeps[i], 1300ms);
  }
}

TEST_F(TwitchRunTest, ARefusedTokenStopsTheRunner) {
  auto on_frame = [](const std::string& frame) -> std::vector<std::string> {
    if (frame.starts_with("NICK ")) return {":tmi.twitch.tv NOTICE * :Login authentication failed\r\n"};
    return {};
  };
  test::GatewayPeer peer({}, on_frame);
  run(peer, {{"username", "mybot"}, {"channel", "room"}});
  EXPECT_EQ(status_of(), "Twitch rejected this access token.");
  std::lock_guard lock(mu);
  EXPECT_TRUE(sleeps.empty());
}

TEST_F(TwitchRunTest, AMissingSettingNeedsSetupWithoutConnecting) {
  test::GatewayPeer peer({}, [](const std::string&) { return std::vector<std::string>{}; });
  run(peer, {{"username", "mybot"}});
  EXPECT_EQ(status_of(), "Needs setup");
  EXPECT_TRUE(peer.received().empty());
}

}  // namespace
}  // namespace qv::channels
