// Discord against loopback peers over TLS with a test authority: the REST API served as
// discord.com and a scripted gateway. The gateway's pieces (heartbeat interval, close texts,
// resume frames, stored state), which MESSAGE_CREATE events are turns, replies in pieces,
// and whole runs on a fake clock: identify and READY, heartbeats that go on while a turn
// runs, a burst of messages whose turns keep their order, a reply kept in the outbox across a
// replayed event, resumes with the stored session,
// refused resumes that fall back to identify, too many frames without READY, a missed
// acknowledgement, and close codes that stop the runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <fstream>

#include "app/channels/common/adapter_helpers.h"
#include "app/channels/connections.h"
#include "app/channels/discord/discord.h"
#include "app/channels/secrets.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
using namespace discord;
namespace {

using namespace std::chrono_literals;
using test_support::kConn;
using test_support::run_on;
using nlohmann::json;

// The bot's own user id. The REST stub and the READY frame both report it, and a message whose
// author has this id must not start a turn.
constexpr std::string_view kBot = "900";

// A positive number is clamped to the range from 1000 to 300000 ms, so 500 becomes 1000 and 400000
// becomes 300000. A missing, textual or negative value is not clamped but replaced by 45000: -5
// gives 45000, not 1000.
TEST(DiscordGatewayPieces, TheHeartbeatIntervalIsClampedAndDefaulted) {
  const struct {
    json hello;
    std::chrono::milliseconds interval;
  } cases[] = {
      {{{"op", 10}, {"d", {{"heartbeat_interval", 41250}}}}, 41250ms},
      {{{"op", 10}, {"d", json::object()}}, 45000ms},
      {{{"op", 10}, {"d", {{"heartbeat_interval", "41250"}}}}, 45000ms},
      {{{"op", 10}, {"d", {{"heartbeat_interval", -5}}}}, 45000ms},
      {{{"op", 10}, {"d", {{"heartbeat_interval", 500}}}}, 1000ms},
      {{{"op", 10}, {"d", {{"heartbeat_interval", 400000}}}}, 300000ms},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_heartbeat_interval(c.hello), c.interval) << c.hello.dump();
}

TEST(DiscordGatewayPieces, ClosesAreWordedAndOnlyRejectionsStartWithTheRejection) {
  using Close = ChannelSocket::CloseFrame;
  // The peer's reason appears only in the configuration rejections, trimmed but otherwise kept,
  // which is why the 4014 text has a full stop both before and after the bracket. With an empty
  // reason, as for 4010, the colon goes too. Codes 1000 and 4009 show the number alone, even
  // though a reason came with them.
  const struct {
    std::optional<Close> close;
    std::string text;
  } cases[] = {
      {std::nullopt, "Discord closed the gateway connection."},
      {Close{4004, "Authentication failed."}, "Discord rejected this bot token."},
      {Close{4014, "  Disallowed intent(s). "},
       "Discord rejected this bot configuration (4014: Disallowed intent(s).). Check the bot in the Discord Developer "
       "Portal, then reconnect."},
      {Close{4010, ""},
       "Discord rejected this bot configuration (4010). Check the bot in the Discord Developer Portal, then reconnect."},
      {Close{1000, "bye"}, "Discord closed the gateway connection (1000)."},
      {Close{4009, "Session timed out"}, "Discord closed the gateway connection (4009)."},
  };
  for (const auto& c : cases) EXPECT_EQ(discord_close_text(c.close), c.text);
}

TEST(DiscordGatewayPieces, TheSessionIsStoredAndResumedOnlyWhileItMay) {
  DiscordGatewayState state;
  EXPECT_EQ(discord_state_json(state).dump(), R"({"session_id":null,"resume_url":null,"seq":null})");
  // Without a stored session there is nothing to resume, so the result is empty and the caller has
  // to identify.
  EXPECT_FALSE(discord_resume_frame(state, "tok"));
  discord_take_session(state, json{{"op", 0}, {"t", "READY"}, {"s", 1},
                                   {"d", {{"session_id", "S1"}, {"resume_gateway_url", "wss://r.test"}}}});
  // A later READY without its own resume address keeps the earlier one.
  discord_take_session(state, json{{"op", 0}, {"t", "READY"}, {"s", 7}, {"d", {{"session_id", "S2"}}}});
  EXPECT_EQ(discord_state_json(state).dump(), R"({"session_id":"S2","resume_url":"wss://r.test","seq":7})");
  EXPECT_EQ(discord_resume_frame(state, "tok")->dump(), R"({"op":6,"d":{"token":"tok","session_id":"S2","seq":7}})");
  // Counts 0, 1 and 2 still allow a resume and 3 does not, which makes three resumes in a row
  // before identify. The run test with refused resumes sees the same limit as the ops 6, 6, 6, 2.
  state.resume_attempts = 2;
  EXPECT_TRUE(discord_resume_frame(state, "tok"));
  state.resume_attempts = 3;
  EXPECT_FALSE(discord_resume_frame(state, "tok"));

  // Each stored field is checked on its own: a resume address that is a number and a negative
  // sequence are dropped, while the valid session id beside them survives.
  const auto loaded = discord_state_from(OrderedJson::parse(R"({"session_id":"S","resume_url":5,"seq":-1})"));
  EXPECT_EQ(loaded.session_id, "S");
  EXPECT_FALSE(loaded.resume_url);
  EXPECT_FALSE(loaded.seq);
  EXPECT_EQ(discord_identify_frame("tok").dump(),
            R"({"op":2,"d":{"token":"tok","intents":36864,"properties":{"os":"windows","browser":"quonvelli","device":"quonvelli"}}})");
}

// Fields of d replace those of the base whole, without merging: an author given as just an id
// loses the username and the global name. The sequence is 5 in every message, and it sits outside
// d, so a test that needs another one sets it on the result.
json message_create(json d) {
  json base{{"id", "m1"}, {"channel_id", "123"}, {"content", " Hi Quon "},
            {"author", {{"id", "42"}, {"username", "ana"}, {"global_name", "Ana"}}}};
  for (auto& [k, v] : d.items()) base[k] = v;
  return json{{"op", 0}, {"t", "MESSAGE_CREATE"}, {"s", 5}, {"d", base}};
}

// A null guild_id counts as no guild. The "no channel" case does have a channel_id, but as a
// number, and only a string is accepted. The sender's name falls back from global name to username
// to id, and a blank global name counts as missing.
TEST(DiscordMessages, OnlyPeoplesDirectMessagesAreTurns) {
  const struct {
    const char* name;
    json d;
    std::optional<std::string> sender_name;  // none: no turn
  } cases[] = {
      {"a direct message", json::object(), "Ana"},
      {"a null guild", {{"guild_id", nullptr}}, "Ana"},
      {"a guild message", {{"guild_id", "77"}}, std::nullopt},
      {"a bot", {{"author", {{"id", "43"}, {"bot", true}}}}, std::nullopt},
      {"the bot itself", {{"author", {{"id", std::string(kBot)}}}}, std::nullopt},
      {"a blank message", {{"content", "  "}}, std::nullopt},
      {"no channel", {{"channel_id", 123}}, std::nullopt},
      {"a blank global name", {{"author", {{"id", "42"}, {"username", "ana"}, {"global_name", "  "}}}}, "ana"},
      {"no names", {{"author", {{"id", "42"}}}}, "42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto inbound = discord_inbound(message_create(c.d), kBot);
    ASSERT_EQ(inbound.has_value(), c.sender_name.has_value());
    if (!inbound) continue;
    EXPECT_EQ(inbound->message_id, "m1");
    EXPECT_EQ(inbound->message.sender_id, "42");
    EXPECT_EQ(inbound->message.sender_name, *c.sender_name);
    EXPECT_EQ(inbound->message.chat_key, "123");
    EXPECT_EQ(inbound->message.text, "Hi Quon");
  }
  EXPECT_TRUE(discord_messages_path("123").ok());
  for (std::string_view id : {"", "12a", "-12"})
    EXPECT_EQ(discord_messages_path(id).error().message, "Discord sent a channel identifier Quonvelli cannot use.");
}

// discord.com's REST API: the bot, the gateway's address and the messages posted.
struct DiscordApi {
  // The handler captures this and runs for as long as the server lives, so the object has to stay
  // where it was built. The options from serve_hosts are kept for the clients under test, which
  // must use them to reach this server as discord.com.
  explicit DiscordApi(test::TestCa& ca) {
    auto served = test::serve_hosts(ca, {"discord.com"}, [this](const test::RawRequest& r) {
      std::lock_guard lock(mu);
      if (r.target == "/api/v10/users/@me") return reply(200, json{{"id", kBot}, {"username", "quon"}}.dump());
      if (r.target == "/api/v10/gateway/bot") return reply(200, json{{"url", gateway_url}}.dump());
      if (r.method == "POST" && r.target.starts_with("/api/v10/channels/")) {
        // The post is recorded before its outcome is chosen, so posted() also counts the posts
        // that were refused. Tests rely on this to see that a failing send was really attempted.
        posts.push_back(r);
        // The counter goes down with each refused post, so with a value of 1 the next post fails
        // and the one after it succeeds. Status 500 comes with an HTML body, so the client also
        // meets an error answer that is not JSON.
        if (post_failures > 0) {
          --post_failures;
          if (post_status != 500) return reply(post_status, R"({"message":"Missing Permissions","code":50013})");
          return reply(500, "<html>down</html>");
        }
        return reply(200, R"({"id":"r1"})");
      }
      return reply(404, R"({"message":"Unknown"})");
    });
    server = std::move(served.server);
    options = std::move(served.options);
  }
  static test::RawReply reply(int status, std::string body) {
    return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
  }
  std::vector<test::RawRequest> posted() {
    std::lock_guard lock(mu);
    return posts;
  }
  std::mutex mu;
  std::string gateway_url;               // guarded by mu
  int post_failures = 0;                 // guarded by mu
  int post_status = 500;                 // guarded by mu; what a failing post answers
  std::vector<test::RawRequest> posts;   // guarded by mu
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
};

TEST(DiscordSend, RepliesGoInPiecesOf2000Characters) {
  test::TestCa ca;
  DiscordApi api(ca);
  AsyncRuntime runtime{1, 1};
  // Each emoji is one character but four bytes in UTF-8 and two units in UTF-16. The 2000 of them
  // fill exactly one piece and the "b" goes alone into the second, which would not come out so if
  // bytes or UTF-16 units were counted.
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "😀";
  text += "b";
  ASSERT_TRUE(run_on(runtime, discord_send("tok", "123", text, api.options)).ok());
  // Empty text succeeds without posting anything, so the count below stays at the two pieces of
  // the first text.
  ASSERT_TRUE(run_on(runtime, discord_send("tok", "123", "", api.options)).ok());
  auto posts = api.posted();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(json::parse(posts[1].body), json({{"content", "b"}}));
  EXPECT_EQ(posts[0].header("authorization"), "Bot tok");
  EXPECT_EQ(posts[0].target, "/api/v10/channels/123/messages");
  EXPECT_EQ(run_on(runtime, discord_send("tok", "12x", "hi", api.options)).error().message,
            "Discord sent a channel identifier Quonvelli cannot use.");
  // Still two posts: the bad channel id was refused before any request left.
  EXPECT_EQ(api.posted().size(), 2u);
  runtime.shutdown(5s);
}

// A refusal tells the outbox whether it stands: a 4xx other than 408 and 429 does; a busy or
// failing Discord, or a rejected token (fixed, the text goes), does not.
TEST(DiscordSend, ARefusalSaysWhetherItStands) {
  test::TestCa ca;
  DiscordApi api(ca);
  AsyncRuntime runtime{1, 1};
  const struct {
    int status;
    bool for_good;
  } cases[] = {{403, true}, {404, true}, {401, false}, {429, false}, {500, false}};
  // Only one post is set to fail in each case, and the next would get 200. The failed result
  // therefore also shows that discord_send makes a single attempt, even for 429 and 500, and
  // leaves any retry to its caller.
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.status);
    {
      std::lock_guard lock(api.mu);
      api.post_failures = 1;
      api.post_status = tc.status;
    }
    auto sent = run_on(runtime, discord_send("tok", "123", "hi", api.options));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().status, tc.status);
    EXPECT_EQ(sent.error().refused_for_good(), tc.for_good);
  }
  runtime.shutdown(5s);
}

// The stream is a temporary that closes at the end of its statement, so the file is complete on
// disk before its path is returned.
std::string ca_file(const test::TestCa& ca, const test::TempDir& dir) {
  const auto path = dir.path() / "ca.pem";
  std::ofstream(path) << ca.cert_pem();
  return path.string();
}

// The gateway: Hello on connect, then each received frame answered by `answer`.
class DiscordRunTest : public test_support::ChannelFixture {
 protected:
  // The runner gets its trust in the peers' certificate through SSL_CERT_FILE. Initializers run in
  // the order the members are declared, so ca and dir have to stay declared ahead of api and
  // trust, which are built from them. User 42, the default author of message_create, is allowed
  // here; any other author is a stranger to the gate.
  DiscordRunTest() : api(ca), trust("SSL_CERT_FILE", ca_file(ca, dir)) {
    allow("42", "owner");
    EXPECT_TRUE(store_channel_secret(state.credentials(), kConn, "token", "tok").ok());
    // The fake clock: every wait is recorded and passes in a tenth of a second, time enough
    // for the peer's answer to a frame sent before it.
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      // A wait of whole seconds, two or more, is taken for a back-off and switches the connection
      // off, so that a failing run ends instead of trying again for ever. The heartbeats used here
      // do not match: 41250 is not a whole number of seconds and 1000 is below the limit. A new
      // test's interval has to keep clear of this rule.
      if (d >= 2000ms && d.count() % 1000 == 0 && backoff_disables) (void)disable_connection();
      co_await sleep_for(100ms);
    };
  }
  // The shutdown has to come first: the sleep hook and the running tasks use members of this
  // class, which are destroyed right after this body.
  ~DiscordRunTest() override { runtime.shutdown(5s); }

  // Starts a peer that sends Hello with the given interval, and makes "/gateway/bot" point to it.
  // It therefore has to be called before run(), and a test that wants another address there sets
  // gateway_url afterwards.
  std::unique_ptr<test::GatewayPeer> gateway(int interval, std::function<std::vector<std::string>(const json&)> answer) {
    test::GatewayOptions options;
    const auto cert = ca.issue({"localhost"});
    options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
    auto on_frame = [answer](const std::string& text) {
      const json frame = json::parse(text, nullptr, false);
      return answer(frame);
    };
    auto peer = std::make_unique<test::GatewayPeer>(
        std::vector<std::string>{json{{"op", 10}, {"d", {{"heartbeat_interval", interval}}}}.dump()}, on_frame, options);
    std::lock_guard lock(api.mu);
    api.gateway_url = peer->url_for("localhost", "");
    return peer;
  }
  // Without a resume address the field is left out altogether, so the runner keeps whatever
  // address it already had.
  static std::string ready(std::string session = "S1", std::string resume = "") {
    json d{{"session_id", session}, {"user", {{"id", kBot}}}};
    if (!resume.empty()) d["resume_gateway_url"] = resume;
    return json{{"op", 0}, {"t", "READY"}, {"s", 1}, {"d", d}}.dump();
  }
  static std::vector<int> ops(const test::GatewayPeer& peer) {
    std::vector<int> out;
    for (const auto& f : peer.received()) out.push_back(json::parse(f).value("op", -1));
    return out;
  }
  // Starts the runner and returns at once; done becomes ready when the run ends. Everything the
  // run depends on, such as the peer, the stored state and a scripted chat_port.run, has to be in
  // place before the call.
  void run() {
    conn = connection("discord", "{}");
    if (stored) {
      auto db = state.store.open();
      ASSERT_TRUE(db && save_connection_state(state.store, kConn, *stored).ok());
    }
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "discord",
                          .connection_id = std::string(kConn), .generation = 1};
    DiscordGateway where{.fallback_url = "wss://localhost:1/", .options = api.options};
    // The lambda holds its own copy of where, because the runner goes on using it after run() has
    // returned.
    TransportRun transport = [where](TransportPass& pass) { return run_discord(pass, where); };
    done = asio::co_spawn(asio::make_strand(runtime.executor()),
                          framed_runner(discord_frame(), std::move(transport))(context), asio::use_future);
  }
  bool finished(std::chrono::seconds limit = 30s) {
    // valid() is asked first, since waiting on a future that was never given a task is undefined
    // behaviour.
    return done.valid() && done.wait_for(limit) == std::future_status::ready;
  }
  // Tests end a run by calling this before they drop the peer, so that the runner finds the
  // connection off when its socket closes and does not set out to reconnect.
  bool disable_connection() {
    auto db = state.store.open();
    return db && db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", kConn).ok();
  }
  std::string status_of() { return state.status.get(kConn).value_or(""); }
  json stored_state() {
    auto loaded = load_connection_state(state.store, kConn);
    // The text is parsed again to turn the ordered JSON into the plain kind, whose comparisons do
    // not depend on the order of the keys.
    return loaded ? json::parse(loaded->dump()) : json();
  }
  std::vector<std::chrono::milliseconds> waits_seen() {
    std::lock_guard lock(mu);
    return waits;
  }

  test::TestCa ca;
  test::TempDir dir;
  DiscordApi api;
  test::ScopedEnv trust;
  ChannelConnection conn;
  // Set before run() to start from an earlier session; left empty, no state is written in advance.
  std::optional<OrderedJson> stored;
  std::atomic<bool> backoff_disables{true};
  std::vector<std::chrono::milliseconds> waits;  // guarded by mu
  std::future<void> done;
};

TEST_F(DiscordRunTest, IdentifiesBeatsWhileATurnRunsAndAnswersADirectMessage) {
  // The scripted turn waits on this flag, so the test decides how long the turn lasts and can
  // watch the heartbeats meanwhile.
  std::atomic<bool> release{false};
  chat_port.run = [&](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(mu);
      turns.push_back(input);
    }
    while (!release) co_await sleep_for(10ms);
    co_return ChannelTurnRun{.reply = "Hello from Quon."};
  };
  auto peer = gateway(41250, [](const json& frame) -> std::vector<std::string> {
    switch (frame.value("op", -1)) {
      case 2:
        // Of the four frames only the last may start a turn: the second comes from a guild and the
        // third is another kind of event.
        return {ready("S1", "wss://localhost:1"),
                message_create({{"guild_id", "77"}, {"id", "g1"}}).dump(),
                json{{"op", 0}, {"t", "TYPING_START"}, {"s", 3}, {"d", json::object()}}.dump(),
                message_create({{"id", "m1"}}).dump()};
      case 1: return {json{{"op", 11}}.dump()};
      default: return {};
    }
  });
  run();
  ASSERT_TRUE(test::eventually([&] { return !turns_seen().empty(); }, 20s)) << status_of() << log_text();
  // The turn holds, and the gateway hears its heartbeats all the same.
  ASSERT_TRUE(test::eventually([&] {
    const auto seen = ops(*peer);
    // The hook lets each 41250 ms interval pass in a tenth of a second, so three beats need well
    // under a second of real time.
    return std::count(seen.begin(), seen.end(), 1) >= 3;
  }, 20s)) << log_text();
  release = true;
  // Discord's answers leave through the reply dispatcher, to the message's channel.
  ASSERT_TRUE(test::eventually([&] { return !dispatched_texts().empty(); }, 20s)) << log_text();
  EXPECT_EQ(dispatched_texts().at(0), (test_support::SentText{"123", "Hello from Quon."}));
  EXPECT_EQ(status_of(), "Connected");
  EXPECT_NE(log_text().find("Discord connected as 900"), std::string::npos);

  const auto sent = peer->received();
  EXPECT_EQ(sent.at(0), discord_identify_frame("tok").dump());
  // The heartbeat reports the last sequence received, 5, although the turn for that message is
  // still held. The saved sequence follows another rule and is checked further down, after the
  // reply.
  EXPECT_EQ(json::parse(sent.at(1)), json({{"op", 1}, {"d", 5}}));
  // The interval the gateway asked for, and nothing before READY.
  const auto seen_waits = waits_seen();
  ASSERT_FALSE(seen_waits.empty());
  EXPECT_EQ(seen_waits.front(), 41250ms);
  ASSERT_EQ(turns_seen().size(), 1u);
  EXPECT_TRUE(test::eventually([&] { return stored_state().value("seq", json()) == json(5); }));
  EXPECT_EQ(stored_state().value("session_id", json()), "S1");
  (void)disable_connection();
  peer.reset();
  EXPECT_TRUE(finished());
}

// A frame nested too deeply to read is skipped like one that is not JSON: the direct message
// it would carry starts no turn, the next one does.
TEST_F(DiscordRunTest, AFrameNestedTooDeeplyIsSkipped) {
  std::string deep = message_create({{"id", "deep1"}, {"content", "hidden"}}).dump();
  // The insertion goes just before the closing brace, so the frame ends in "x":[[…]]} and stays
  // well-formed JSON. Its depth of 100000 is the only reason to refuse it.
  deep.insert(deep.size() - 1, R"(,"x":)" + std::string(100'000, '[') + std::string(100'000, ']'));
  auto peer = gateway(41250, [deep](const json& frame) -> std::vector<std::string> {
    if (frame.value("op", -1) == 2) return {ready(), deep, message_create({{"id", "m1"}}).dump()};
    return {};
  });
  run();
  ASSERT_TRUE(test::eventually([&] { return !dispatched_texts().empty(); }, 20s)) << status_of() << log_text();
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 1u);
  // The surviving turn must be the one of m1; a count of one alone would not tell which of the two
  // messages was dropped.
  EXPECT_EQ(turns[0].text.find("hidden"), std::string::npos);
  EXPECT_EQ(status_of(), "Connected");
  (void)disable_connection();
  peer.reset();
  EXPECT_TRUE(finished());
}

// A burst of direct messages in one channel: each takes its turn in the order it came.
TEST_F(DiscordRunTest, ABurstOfMessagesTakesItsTurnsInTheOrderItCame) {
  constexpr int kBurst = 12;
  chat_port.run = [&](ChannelTurnInput input) -> Task<Result<ChannelTurnRun>> {
    {
      std::lock_guard lock(mu);
      // The turn is noted as it starts, so the vector holds the order of the starts, which is what
      // the test compares.
      turns.push_back(input);
    }
    co_return ChannelTurnRun{.reply = "Answer to " + input.text};
  };
  auto peer = gateway(41250, [](const json& frame) -> std::vector<std::string> {
    if (frame.value("op", -1) != 2) return {};
    std::vector<std::string> frames{ready()};
    // All twelve messages follow READY in one answer, so later ones can arrive while earlier ones
    // are still being handled. They share sequence 5 and differ only in id and text, so neither
    // can be mistaken for a repeat of another.
    for (int i = 1; i <= kBurst; ++i)
      frames.push_back(message_create({{"id", fmt::format("m{}", i)}, {"content", std::to_string(i)}}).dump());
    return frames;
  });
  run();
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == kBurst; }, 30s)) << status_of() << log_text();
  std::vector<std::string> order, expected;
  for (const auto& t : turns_seen()) order.push_back(t.text);
  for (int i = 1; i <= kBurst; ++i) expected.push_back(std::to_string(i));
  EXPECT_EQ(order, expected);
  (void)disable_connection();
  peer.reset();
  EXPECT_TRUE(finished());
}

// The saved sequence moves past a direct message only once it was handled: after a failed
// gate or a failed send a restart resumes before the message (and before a guild message
// skipped ahead of it), so the gateway delivers it again. A stranger's message is answered by
// the gate itself with the pairing code.
TEST_F(DiscordRunTest, AFailedMessageLeavesTheSavedSequenceBeforeIt) {
  // The sequences are 1 for READY, 4 for the guild message and 5 for the direct message. Success
  // saves 5. A failure has to leave 1 and not 4, although the guild message itself needed no
  // handling.
  const struct {
    const char* name;
    const char* id;
    bool gate_fails;
    bool post_fails;
    json seq;
  } cases[] = {
      {"handled", "m1", false, false, 5},
      {"the gate fails", "m2", true, false, 1},
      {"the reply's post fails", "m3", false, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The recorded posts pile up over the cases, so each case compares with the count at its own
    // start.
    const std::size_t posts_before = api.posted().size();
    {
      std::lock_guard lock(api.mu);
      api.post_failures = c.post_fails ? 1 : 0;
    }
    {
      auto db = state.store.open();
      ASSERT_TRUE(db.ok());
      // The stranger is the same user in each case. Without this a pairing left by the case before
      // could spare the gate its insert, and the trigger would have nothing to refuse.
      ASSERT_TRUE(db->exec("DELETE FROM channel_pairings"));
      if (c.gate_fails) {
        ASSERT_TRUE(db->exec("CREATE TRIGGER refused BEFORE INSERT ON channel_pairings BEGIN SELECT RAISE(ABORT, 'refused'); END"));
      }
    }
    json guild = message_create({{"guild_id", "77"}, {"id", std::string("g-") + c.id}});
    guild["s"] = 4;
    // Author 77 is not the allowed user 42, so the message meets the gate and its pairing code,
    // and no chat turn is needed.
    const std::string dm =
        message_create({{"id", c.id}, {"author", {{"id", "77"}, {"username", "bo"}, {"global_name", "Bo"}}}}).dump();
    auto peer = gateway(41250, [guild, dm](const json& frame) -> std::vector<std::string> {
      if (frame.value("op", -1) == 2) return {ready(), guild.dump(), dm};
      if (frame.value("op", -1) == 1) return {json{{"op", 11}}.dump()};
      return {};
    });
    run();
    if (c.gate_fails || c.post_fails) {
      ASSERT_TRUE(test::eventually([&] {
        // When the gate fails no post is ever made, so the status alone has to be enough; in the
        // other failure the refused post must have been seen as well.
        return (c.gate_fails || api.posted().size() > posts_before) && status_of() == "A message failed; see log";
      }, 20s)) << status_of() << log_text();
    } else {
      ASSERT_TRUE(test::eventually([&] { return stored_state().value("seq", json()) == c.seq; }, 20s)) << log_text();
    }
    (void)disable_connection();
    peer.reset();
    ASSERT_TRUE(finished());
    // Work started by the run may outlast it. Waiting until no task is left keeps a late save from
    // changing the state after it was checked.
    EXPECT_TRUE(test::eventually([&] { return runtime.running_tasks() == 0; }, 20s));
    EXPECT_EQ(stored_state().value("seq", json()), c.seq) << stored_state().dump();
    EXPECT_EQ(stored_state().value("session_id", json()), "S1");
    // The refused post counts here too, because the stub records it before refusing; only a
    // failing gate leaves the count unchanged.
    EXPECT_EQ(api.posted().size() > posts_before, !c.gate_fails);
    if (c.gate_fails) {
      auto db = state.store.open();
      // The trigger lives in the database, which the next case shares, and would make that case's
      // gate fail as well.
      ASSERT_TRUE(db.ok() && db->exec("DROP TRIGGER refused"));
    }
  }
}

TEST_F(DiscordRunTest, AMessageReplayedOnResumeStartsNoSecondTurn) {
  // READY has to name the peer's own address, which is known only once the peer exists. The answer
  // function therefore shares this string, and it is filled in before run() lets any frame arrive.
  auto resume_at = std::make_shared<std::string>();
  std::atomic<int> resumes{0};
  auto peer = gateway(41250, [&, resume_at](const json& frame) -> std::vector<std::string> {
    const int op = frame.value("op", -1);
    // The gateway asks for a reconnect right after the message, then replays it on resume.
    if (op == 2)
      return {ready("S1", *resume_at), message_create({{"id", "m1"}}).dump(), json{{"op", 7}, {"d", nullptr}}.dump()};
    if (op == 6) {
      ++resumes;
      // The replayed m1 and the new m2 carry the same sequence, 5, yet only m2 may start a turn. A
      // repeat is thus told by its message id, not by its sequence.
      return {message_create({{"id", "m1"}}).dump(), json{{"op", 0}, {"t", "RESUMED"}, {"s", 6}, {"d", nullptr}}.dump(),
              message_create({{"id", "m2"}, {"content", "and another"}}).dump()};
    }
    if (op == 1) return {json{{"op", 11}}.dump()};
    return {};
  });
  *resume_at = peer->url_for("localhost", "");
  run();
  ASSERT_TRUE(test::eventually([&] { return dispatched_texts().size() == 2; }, 20s)) << log_text();
  // The two expected replies are already there; the pause gives an unwanted third turn time to
  // show up before the turns are counted.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(resumes.load(), 1);
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_NE(turns[1].text.find("and another"), std::string::npos);
  (void)disable_connection();
  peer.reset();
  EXPECT_TRUE(finished());
}

TEST_F(DiscordRunTest, AStoredSessionResumesAndRefusedResumesFallBackToIdentify) {
  auto resume_peer = gateway(41250, [](const json& frame) -> std::vector<std::string> {
    const int op = frame.value("op", -1);
    // Op 9 with d true refuses the resume but leaves the session open to another try, so the
    // runner repeats it until its three attempts are used up.
    if (op == 6) return {json{{"op", 9}, {"d", true}}.dump()};
    if (op == 2) return {ready("S9")};
    if (op == 1) return {json{{"op", 11}}.dump()};
    return {};
  });
  // The stored address has a query of its own, so the runner also has to cope with a resume
  // address that is more than a host and port.
  const std::string resume_url = resume_peer->url_for("localhost", "/?compress=none");
  stored = OrderedJson{{"session_id", "S0"}, {"resume_url", resume_url}, {"seq", 40}};
  {
    // "/gateway/bot" points nowhere: only the stored address can be the one used.
    std::lock_guard lock(api.mu);
    api.gateway_url = "wss://localhost:1";
  }
  run();
  ASSERT_TRUE(test::eventually([&] { return status_of() == "Connected"; }, 20s)) << status_of() << log_text();
  const auto seen = ops(*resume_peer);
  ASSERT_GE(seen.size(), 4u);
  // Three resumes are refused with a wait between one and the next, hence two waits of 2000 ms,
  // and the fourth frame is the identify.
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 4), (std::vector<int>{6, 6, 6, 2}));
  EXPECT_EQ(json::parse(resume_peer->received().at(0)),
            json({{"op", 6}, {"d", {{"token", "tok"}, {"session_id", "S0"}, {"seq", 40}}}}));
  const auto w = waits_seen();
  EXPECT_EQ(std::count(w.begin(), w.end(), 2000ms), 2);  // before each further resume
  EXPECT_TRUE(test::eventually([&] { return stored_state().value("session_id", json()) == "S9"; }));
  (void)disable_connection();
  resume_peer.reset();
  EXPECT_TRUE(finished());
}

TEST_F(DiscordRunTest, FramesWithoutReadyAndRejectingClosesEndTheRun) {
  const struct {
    const char* name;
    std::vector<std::string> after_identify;
    std::string status;
    bool stops;
  } cases[] = {
      {"four frames without READY",
       {json{{"op", 0}, {"t", "GUILD_CREATE"}, {"s", 1}}.dump(), json{{"op", 11}}.dump(),
        json{{"op", 0}, {"t", "X"}, {"s", 2}}.dump(), json{{"op", 11}}.dump(), ready()},
       "Discord would not accept this bot on the gateway.", false},
      {"a rejected token", {std::string(test::GatewayPeer::kCloseWith) + "4004:Authentication failed."},
       "Discord rejected this bot token.", true},
      {"disallowed intents", {ready(), std::string(test::GatewayPeer::kCloseWith) + "4014:Disallowed intent(s)."},
       "Discord rejected this bot configuration (4014: Disallowed intent(s).). Check the bot in the Discord Developer "
       "Portal, then reconnect.",
       true},
  };
  // In the first case READY does come, but as the fifth frame after identify, when the run has
  // already given up at the fourth. The 4014 case closes after READY, so a rejection stops the
  // runner in an established session too.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu);
      // Waits pile up over the cases, and the count of 2000 ms waits below must belong to this
      // case alone.
      waits.clear();
    }
    auto peer = gateway(41250, [&c](const json& frame) -> std::vector<std::string> {
      if (frame.value("op", -1) == 2) return c.after_identify;
      return {};
    });
    run();
    ASSERT_TRUE(finished()) << status_of();
    EXPECT_EQ(status_of(), c.status);
    const auto w = waits_seen();
    // A stop waits for nothing; a failed run waits its back-off (then finds itself off).
    EXPECT_EQ(std::count(w.begin(), w.end(), 2000ms), c.stops ? 0 : 1);
    conn = connection("discord", "{}");
  }
}

TEST_F(DiscordRunTest, AMissedAcknowledgementReopensTheGatewayAndResumes) {
  std::atomic<int> sessions{0};
  auto resume_at = std::make_shared<std::string>();
  // The interval of 1000 ms is the smallest that is not clamped, and it stays below the two
  // seconds at which the sleep hook would switch the connection off.
  auto peer = gateway(1000, [&, resume_at](const json& frame) -> std::vector<std::string> {
    const int op = frame.value("op", -1);
    if (op == 2) {
      ++sessions;
      return {ready("S1", *resume_at)};
    }
    if (op == 6) {
      ++sessions;
      return {json{{"op", 0}, {"t", "RESUMED"}, {"s", 2}, {"d", nullptr}}.dump()};
    }
    return {};  // heartbeats are never acknowledged
  });
  *resume_at = peer->url_for("localhost", "");
  run();
  ASSERT_TRUE(test::eventually([&] { return sessions >= 2; }, 20s)) << log_text();
  const auto seen = ops(*peer);
  // identify, one beat, then (after the second deadline) a resume on a new socket.
  ASSERT_GE(seen.size(), 3u);
  // The first deadline sends a beat, the second finds it unanswered, and the runner opens a new
  // socket. It sends 6 there and not 2 because the session from READY is still good.
  EXPECT_EQ(std::vector<int>(seen.begin(), seen.begin() + 3), (std::vector<int>{2, 1, 6}));
  const auto w = waits_seen();
  EXPECT_NE(std::find(w.begin(), w.end(), 1000ms), w.end());
  EXPECT_NE(log_text().find("missed a heartbeat acknowledgement"), std::string::npos);
  (void)disable_connection();
  peer.reset();
  EXPECT_TRUE(finished());
}

}  // namespace
}  // namespace qv::channels
