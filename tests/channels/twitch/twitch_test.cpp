// Twitch chat against a scripted IRC-over-WebSocket peer: how lines, tags and mentions are
// read, how a reply is prepared and paced, and whole runs: login, one JOIN at the welcome, a
// PING beside a chat line in one frame, the turn and its pieces, and the stop on a refused
// token; and a run against InspIRCd's WebSocket port, where real people chat and the server
// PINGs the bot.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/channels/secrets.h"
#include "app/channels/twitch/twitch.h"
#include "app/core/utf8.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/irc/ircd.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"

namespace qv::channels {
using namespace twitch;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using nlohmann::json;

TEST(TwitchLines, WelcomeLinesAreTheServersOwnNumerics) {
  for (std::string_view numeric : {"001", "002", "003", "376"})
    EXPECT_TRUE(twitch_is_welcome(fmt::format(":tmi.twitch.tv {} mybot :Welcome", numeric), "tmi.twitch.tv"));
  // Near misses, one rule each: numerics outside the accepted set (004, 375), the right numeric
  // from another host, a line without the leading colon, and 0011, which shows that the numeric is
  // compared as a whole word and not as a prefix.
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
  // Rejected in turn: a lower-case command, tags with no message behind them, a sender without its
  // colon, text without its colon, and a NOTICE, which must not be taken for chat.
  for (std::string_view line : {":ana!a@h privmsg #room :hi", "@a=b", "ana PRIVMSG #room :hi", ":ana!a@h PRIVMSG #room hi",
                                ":ana!a@h NOTICE #room :hi"})
    EXPECT_FALSE(twitch_parse_privmsg(line)) << line;
}

// An empty optional means the bot was not addressed. A letter, digit or underscore right after the
// name makes it somebody else's name, in any script, so the check has to decode UTF-8 and not look
// at single bytes. A bare mention with no other text also counts as not addressed, and the search
// goes on past a longer name to a later real mention.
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
      {"@mybotЖ hi", std::nullopt},      // a Cyrillic letter
      {"@mybot٣ hi", std::nullopt},      // an Arabic-Indic digit
      {"@mybot中 hi", std::nullopt},      // a CJK ideograph
      {"@mybot😀 hi", "😀 hi"},              // an emoji is no letter
      {"@mybot— hi", "— hi"},       // nor is a dash
      {"@mybot© hi", "© hi"},       // nor a sign
      {"@mybot́ hi", "́ hi"},       // nor a combining mark
      {"mybot hi", std::nullopt},
      {"@mybot", std::nullopt},
      {"@other @mybot! go", "@other ! go"},
      {"@mybotx then @mybot yes", "@mybotx then yes"},
  };
  for (const auto& c : cases) EXPECT_EQ(twitch_strip_mention(c.text, "MyBot"), c.out) << c.text;
  // With an empty bot name, any lone at sign would otherwise count as a mention.
  EXPECT_FALSE(twitch_strip_mention("@ hi", ""));
}

TEST(TwitchLines, RepliesArePlainSingleLinesInPiecesOf480) {
  EXPECT_EQ(markdown_links_to_text("see [the docs](https://x.test/a) and [b](c)."), "see the docs https://x.test/a and b c.");
  EXPECT_EQ(markdown_links_to_text("a [bracket without link and (x)"), "a [bracket without link and (x)");
  EXPECT_EQ(markdown_links_to_text("[a](b"), "[a](b");
  // The no-break space U+00A0 and the ideographic space U+3000 count as whitespace too, and the
  // ends are trimmed.
  EXPECT_EQ(squash_whitespace("  one\n\ntwo \t three\u00a0four\u3000 "), "one two three four");
  EXPECT_TRUE(twitch_split_reply("").empty());
  // The limit counts characters, not bytes: 479 letters and one four-byte emoji are 480 characters
  // in 483 bytes, so they fill the first piece exactly and only the b is left for the second.
  const std::string long_text = std::string(479, 'a') + "😀" + "b";
  const auto pieces = twitch_split_reply(long_text);
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(utf8_length(pieces[0]), 480u);
  EXPECT_EQ(pieces[1], "b");
}

class TwitchRunTest : public test_support::ChannelFixture {
 protected:
  TwitchRunTest() {
    // Pauses are recorded and end at once, so a test can check pacing and back-off without
    // spending the time. The lock is held in a coroutine only because nothing is awaited under it.
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      std::lock_guard lock(mu);
      sleeps.push_back(d);
      co_return;
    };
  }
  // Blocks until the runner ends by itself, so the peer's script must bring that about: by
  // refusing the token, or by turning the connection off and closing. Otherwise the wait below
  // fails after 60 seconds. Passing no token leaves the secret unstored.
  void run(const test::GatewayPeer& peer, json config, std::optional<std::string> token = "oauth:tok123") {
    if (token) { EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "access_token", *token).ok()); }
    conn = connection("twitch", config.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "twitch",
                          .connection_id = std::string(kConn), .generation = 1};
    TwitchChat chat{.url = peer.url("/"), .host = "tmi.twitch.tv"};
    // The endpoint is captured by value, so the transport keeps its own copy for each pass the
    // frame makes.
    TransportRun transport = [chat](TransportPass& pass) { return run_twitch(pass, chat); };
    auto done = asio::co_spawn(asio::make_strand(runtime.executor()),
                               framed_runner(twitch_frame(), std::move(transport))(context), asio::use_future);
    ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  }
  // Turning the row off in the store is how a test lets a runner finish that would otherwise
  // reconnect.
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }

  ChannelConnection conn;
  std::vector<std::chrono::milliseconds> sleeps;  // guarded by mu
};

// The first session ends when the peer closes after the last piece. The runner then logs in again,
// and that second login disables the connection and closes, which lets run() return.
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
  // Four lines travel in one WebSocket frame, so the bot must split it. Only the second may start
  // a turn: the third is the bot's own message, though it contains a mention, and the fourth names
  // the bot without the at sign.
  const std::string chat =
      "PING :tmi.twitch.tv\r\n"
      "@display-name=Ana\\sB;user-id=42 :anab!anab@anab.tmi.twitch.tv PRIVMSG #Room :hey @MyBot tell me\r\n"
      ":mybot!mybot@mybot.tmi.twitch.tv PRIVMSG #room :@MyBot talking to myself\r\n"
      "@user-id= :cid!cid@cid.tmi.twitch.tv PRIVMSG #room :mybot without at\r\n";
  // Preparing shortens the 1003 characters built above to 943: the link loses its brackets and
  // each double space shrinks to one. That is still over 480, so at least two pieces are certain.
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
      // Three welcome numerics arrive in two frames, yet only one JOIN may follow. A repeated one
      // would upset the frame order checked below.
      return {":tmi.twitch.tv 001 mybot :Welcome, GLHF!\r\n:tmi.twitch.tv 002 mybot :Your host is tmi.twitch.tv\r\n",
              ":tmi.twitch.tv 376 mybot :>\r\n"};
    }
    if (frame.starts_with("JOIN ")) return {chat};
    // The count includes the current piece, so the close comes only once the whole reply has
    // arrived.
    if (frame.starts_with("PRIVMSG ") && ++pieces == expected) return {std::string(test::GatewayPeer::kClose)};
    return {};
  };
  // Declared after the state its callback refers to, so the peer is destroyed first.
  test::GatewayPeer peer({}, on_frame);
  run(peer, {{"username", " @@MyBot "}, {"channel", "##Room"}});

  const auto sent = peer.received();
  // A lower bound, because the second login adds its own frames after the reply.
  ASSERT_GE(sent.size(), 5 + expected);
  EXPECT_EQ(std::vector<std::string>(sent.begin(), sent.begin() + 5),
            (std::vector<std::string>{"CAP REQ :twitch.tv/tags twitch.tv/commands\r\n", "PASS oauth:tok123\r\n",
                                      "NICK mybot\r\n", "JOIN #room\r\n", "PONG :tmi.twitch.tv\r\n"}));
  std::string joined;
  for (std::size_t i = 5; i < 5 + expected; ++i) {
    ASSERT_TRUE(sent[i].starts_with("PRIVMSG #room :")) << sent[i];
    // The prefix is 15 characters long, and the 17 taken off the size are that prefix plus the
    // closing CR LF.
    const std::string piece = sent[i].substr(15, sent[i].size() - 17);
    EXPECT_LE(utf8_length(piece), 480u);
    joined += piece;
  }
  // Splitting must lose nothing: the pieces put together give the prepared text back, spaces at
  // the cuts included.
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

// The peer keeps the socket open after the notice, so the runner has to stop because of the notice
// itself. No recorded sleep means that it did not back off for another try.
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

// The token is stored and only the channel is absent; the empty list of frames shows that no login
// was attempted.
TEST_F(TwitchRunTest, AMissingSettingNeedsSetupWithoutConnecting) {
  test::GatewayPeer peer({}, [](const std::string&) { return std::vector<std::string>{}; });
  run(peer, {{"username", "mybot"}});
  EXPECT_EQ(status_of(), "Needs setup");
  EXPECT_TRUE(peer.received().empty());
}

// Here the runner works in the background while the test acts as other people in the channel. Call
// serve() before start(), which takes its URL from the relay.
class TwitchOnInspircd : public test_support::ChannelFixture {
 protected:
  TwitchOnInspircd() {
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        // The inner scope releases the lock before the wait below; a mutex must not stay locked
        // across a suspension, after which the coroutine may resume on another thread.
        std::lock_guard lock(mu);
        sleeps.push_back(d);
      }
      // During a stop the row is turned off again before each wait, so a runner in back-off does
      // not depend on the single write in stop().
      if (stopping) (void)disable_connection();
      co_await sleep_for(std::min<std::chrono::milliseconds>(d, 100ms));
    };
  }
  // The runner uses this fixture's members and hook, so it must have ended before they are
  // destroyed.
  ~TwitchOnInspircd() override { stop(); }
  void serve(int ping_seconds) {
    server = std::make_unique<test::InspircdWebSocket>(ping_seconds);
    ASSERT_NE(server->port(), 0) << server->log();
    relay = std::make_unique<test::TwitchStyleRelay>(server->websocket_port());
  }
  void start(json config) {
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "access_token", "oauth:tok123").ok());
    conn = connection("twitch", config.dump());
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "twitch",
                          .connection_id = std::string(kConn), .generation = 1};
    TwitchChat chat{.url = relay->url(), .host = "irc.test"};
    TransportRun transport = [chat](TransportPass& pass) { return run_twitch(pass, chat); };
    done = asio::co_spawn(asio::make_strand(runtime.executor()),
                          framed_runner(twitch_frame(), std::move(transport))(context), asio::use_future);
  }
  void stop() {
    if (!done.valid()) return;
    // The flag is set before the connections are cut, so that a back-off caused by the cut already
    // sees it. Dropping relay and server then ends a session that would otherwise sit waiting for
    // chat. Clearing the future at the end makes a second call do nothing.
    stopping = true;
    (void)disable_connection();
    relay.reset();
    server.reset();
    EXPECT_EQ(done.wait_for(30s), std::future_status::ready);
    done = {};
  }
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }

  ChannelConnection conn;
  std::unique_ptr<test::InspircdWebSocket> server;
  std::unique_ptr<test::TwitchStyleRelay> relay;
  std::atomic<bool> stopping{false};
  std::future<void> done;
  std::vector<std::chrono::milliseconds> sleeps;  // guarded by mu
};

TEST_F(TwitchOnInspircd, ChatsOverARealServersWebSocketAndAnswersItsPings) {
  // Pieces of 480 characters fit the server's 512-byte relayed line with these short names.
  std::string reply = "See [the guide](https://example.org/g) first:";
  while (utf8_length(reply) < 1100) reply += "0123456789";
  // The prepared text has 1102 characters: two full pieces of 480 and one of 142, hence two pauses
  // at the end of the test.
  const std::string prepared = squash_whitespace(markdown_links_to_text(reply));
  const auto expected = twitch_split_reply(prepared);
  ASSERT_EQ(expected.size(), 3u);
  {
    std::lock_guard lock(mu);
    next_turn.reply = reply;
  }
  serve(3);  // a PING after 3 quiet seconds, a drop 3 seconds later without the PONG
  allow("ana", "owner");
  start({{"username", "QB"}, {"channel", "#R"}});
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Connected"; }, 30s)) << status_of() << server->log();

  test::IrcUser ana(server->port(), "ana");
  ASSERT_TRUE(ana.registered());
  ana.send("JOIN #r");
  ASSERT_TRUE(ana.wait_for("JOIN").has_value());
  // The status alone does not prove that the JOIN has reached the server. Chat sent before the bot
  // is listed in the channel would never get to it, so the member list is polled first.
  ASSERT_TRUE(test::eventually([&] {
    ana.send("NAMES #r");
    const auto names = ana.wait_for(" 353 ", 1s);
    return names && names->find("qb") != std::string::npos;
  }, 15s)) << server->log();
  // Two ping periods: a bot that did not answer would be seen leaving.
  const auto quit = ana.wait_for(" QUIT ", 8s);
  // The message is built only when the check fails, so the optional is dereferenced only when it
  // holds a line.
  EXPECT_FALSE(quit.has_value()) << *quit;

  // Names the bot without the at sign and must stay unanswered; the single turn counted below
  // proves it.
  ana.send("PRIVMSG #r :qb is a bot, nobody asked it");
  ana.send("PRIVMSG #r :hey @QB tell me");
  std::vector<std::string> pieces;
  while (pieces.size() < expected.size()) {
    const auto line = ana.wait_for("PRIVMSG #r :", 10s);
    if (!line) break;
    ASSERT_TRUE(line->starts_with(":qb!")) << *line;
    // The search starts at 1 to pass the colon that opens the line; the first space and colon
    // after it end the channel name, and the text begins two characters on.
    pieces.push_back(line->substr(line->find(" :", 1) + 2));
  }
  EXPECT_EQ(pieces, expected);
  EXPECT_NE(prepared.find("See the guide https://example.org/g first:0123"), std::string::npos);
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_NE(turns[0].text.find("hey tell me"), std::string::npos) << turns[0].text;
  // One connection throughout: the PINGs were answered, not survived by reconnecting.
  EXPECT_EQ(relay->connections(), 1);
  std::lock_guard lock(mu);
  EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), 1300ms), 2);
}

TEST_F(TwitchOnInspircd, ADropAfterTheWelcomeReconnectsAtOnceAndJoinsAgain) {
  // A ping interval this long keeps the server's own timeout out of the test, so the drop comes
  // from the KILL.
  serve(120);
  start({{"username", "qb"}, {"channel", "r"}});
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Connected"; }, 30s)) << status_of() << server->log();
  test::IrcUser boss(server->port(), "boss");
  // KILL is reserved for operators; numeric 381 confirms the new rank.
  boss.send("OPER boss boss-pass");
  ASSERT_TRUE(boss.wait_for(" 381 ").has_value()) << server->log();
  // Only a member of the channel is shown the bot's QUIT and its later JOIN, and the bot must be
  // listed there before it is killed.
  boss.send("JOIN #r");
  ASSERT_TRUE(test::eventually([&] {
    boss.send("NAMES #r");
    const auto names = boss.wait_for(" 353 ", 1s);
    return names && names->find("qb") != std::string::npos;
  }, 15s)) << server->log();

  boss.send("KILL qb :out you go");
  ASSERT_TRUE(boss.wait_for(":qb!").has_value());  // its QUIT
  const auto back = boss.wait_for(" JOIN ", 20s);
  ASSERT_TRUE(back.has_value()) << log_text();
  EXPECT_TRUE(back->starts_with(":qb!")) << *back;
  // The first connection and exactly one more after the KILL.
  EXPECT_EQ(relay->connections(), 2);
  EXPECT_EQ(status_of(), "Connected");
  // A server closing after the welcome ends a run well: no failure, no back-off.
  EXPECT_EQ(log_text().find("Twitch channel unavailable"), std::string::npos) << log_text();
  std::lock_guard lock(mu);
  EXPECT_TRUE(sleeps.empty());
}

}  // namespace
}  // namespace qv::channels
