// The QQ gateway: heartbeat periods from Hello, Identify and Resume payloads, the messages read
// from dispatches, the close texts; and the runner against a loopback open platform on an
// injected clock: messages answered in order over the HTTP API with their reference, the
// watchdog on a silent gateway, which endings clear the gateway session (so the next
// connection identifies instead of resuming), and a rate-limited token answer retried
// instead of stopping the runner.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/lifecycle.h"
#include "app/channels/qqbot/gateway.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/qq_peer.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace qqbot;
namespace {

using namespace std::chrono_literals;

// The frame tests hand JSON straight to the payload and parsing functions and compare exact
// results. The runner tests start the real runner coroutine against a scripted peer: the script
// gets the connection's number and each frame the runner sent, and returns what the gateway sends
// back. Time moves only as the runner waits, so minutes of protocol time pass in seconds. A test
// ends a healthy runner by switching the connection off in the store, from the script or from a
// second thread, and then reads what the peer recorded.
Json hello(Json interval) {
  Json h{{"op", 10}, {"d", Json::object()}};
  if (!interval.is_null()) h["d"]["heartbeat_interval"] = interval;
  return h;
}

TEST(QqGatewayFrames, TheHeartbeatIsFourFifthsOfTheClampedIntervalAndTheWatchdogThreePeriodsAndTenSeconds) {
  struct Case {
    Json interval;
    std::int64_t period_ms, silence_ms;
  };
  // 41250 gives 41250 * 4 / 5 = 33000, and 3 * 33000 + 10000 = 109000. 1000 is raised to 5000
  // first, so 4000 and 22000; 500000 is cut to 120000, so 96000 and 298000. A missing, textual or
  // negative interval must act like 41250 and not like the lower bound.
  const std::vector<Case> cases{
      {41250, 33000, 109000}, {1000, 4000, 22000}, {500000, 96000, 298000},
      {nullptr, 33000, 109000}, {"41250", 33000, 109000}, {-5, 33000, 109000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.interval.dump());
    const auto period = qqbot_heartbeat_period(hello(c.interval));
    EXPECT_EQ(period.count(), c.period_ms);
    EXPECT_EQ(qqbot_silence_limit(period).count(), c.silence_ms);
  }
  EXPECT_EQ(qqbot_silence_limit(30s).count(), 100000) << "before Hello the period is 30 s";
}

TEST(QqGatewayFrames, IdentifyUnlessBothTheSessionIdAndASequenceNumberAreKnown) {
  // Comparing the dumped text fixes the order of the keys as well as their values.
  EXPECT_EQ(qqbot_identify({}, "tok").dump(),
            R"({"op":2,"d":{"token":"QQBot tok","intents":33554432,"shard":[0,1],)"
            R"("properties":{"$os":"windows","$browser":"quonvelli","$device":"quonvelli"}}})");
  // Half of the pair is not enough to resume: a sequence number without a session id, or the
  // reverse, still has to give op 2.
  EXPECT_EQ(qqbot_identify({.seq = 7}, "tok")["op"], 2);
  EXPECT_EQ(qqbot_identify({.session_id = "S1"}, "tok")["op"], 2);
  EXPECT_EQ(qqbot_identify({.seq = 7, .session_id = "S1"}, "tok").dump(),
            R"({"op":6,"d":{"token":"QQBot tok","session_id":"S1","seq":7}})");
}

TEST(QqGatewayFrames, DirectMessagesAndGroupMentionsAreReadWithTheirMentionsDropped) {
  // The padding and the line break are there to show that runs of white space become one space and
  // the ends are trimmed.
  const Json c2c{{"id", "m1"}, {"author", {{"user_openid", "U-1"}}}, {"content", "  hi \n there "},
                 {"timestamp", "2027-01-15T16:00:05+08:00"}};
  Json group{{"id", "m2"}, {"author", {{"member_openid", "M_2"}}}, {"group_openid", "G3"},
             {"content", " <@!bot> <@other>  what   time\tis it "}, {"timestamp", "2027-01-15T08:00:05Z"}};
  struct Case {
    std::string name, type;
    Json d;
    // Without a value the dispatch must be ignored altogether, and the text is then not compared.
    std::optional<std::string> chat, text;
  };
  // Works on a copy, so the samples stay whole for the rows that follow. A null value removes the
  // key instead of storing null, which is how the row without an id is made.
  const auto with = [](Json d, std::string key, Json value) {
    if (value.is_null()) d.erase(key);
    else d[key] = std::move(value);
    return d;
  };
  const std::vector<Case> cases{
      {"direct", "C2C_MESSAGE_CREATE", c2c, "c2c:U-1", "hi there"},
      {"group mention", "GROUP_AT_MESSAGE_CREATE", group, "group:G3", "what time is it"},
      {"only a mention", "GROUP_AT_MESSAGE_CREATE", with(group, "content", "<@!bot>"), std::nullopt, std::nullopt},
      {"a bot", "C2C_MESSAGE_CREATE", with(c2c, "author", {{"user_openid", "U-1"}, {"bot", true}}), std::nullopt, std::nullopt},
      {"openid with a dot", "C2C_MESSAGE_CREATE", with(c2c, "author", {{"user_openid", "U.1"}}), std::nullopt, std::nullopt},
      {"group openid too long", "GROUP_AT_MESSAGE_CREATE", with(group, "group_openid", std::string(129, 'g')), std::nullopt, std::nullopt},
      {"no id", "C2C_MESSAGE_CREATE", with(c2c, "id", nullptr), std::nullopt, std::nullopt},
      {"other event", "GUILD_MESSAGE_CREATE", c2c, std::nullopt, std::nullopt},
      {"content not text", "C2C_MESSAGE_CREATE", with(c2c, "content", 5), std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = qqbot_parse_message(c.type, c.d);
    // Stops at a mismatch, because the lines below dereference both the message and the expected
    // chat.
    ASSERT_EQ(m.has_value(), c.chat.has_value());
    if (!m) continue;
    EXPECT_EQ(m->chat_key, *c.chat);
    EXPECT_EQ(m->text, *c.text);
  }
  auto read = qqbot_parse_message("C2C_MESSAGE_CREATE", c2c);
  ASSERT_TRUE(read);
  // 16:00:05 at +08:00 is 08:00:05 UTC, or 1800000005 seconds, here in milliseconds. Ignoring the
  // offset would give a time eight hours too late.
  EXPECT_EQ(read->time_ms, 1'800'000'005'000u);
  EXPECT_EQ(read->sender, "U-1");
  EXPECT_EQ(read->id, "m1");
  // An unreadable timestamp does not reject the message; it is returned with time 0, and the
  // caller has to deal with that.
  EXPECT_EQ(qqbot_parse_message("C2C_MESSAGE_CREATE", with(c2c, "timestamp", "yesterday"))->time_ms, 0u);
  // In a group the chat key comes from the group while the sender is the member, so the two
  // identify different things.
  EXPECT_EQ(qqbot_parse_message("GROUP_AT_MESSAGE_CREATE", group)->sender, "M_2");
}

TEST(QqGatewayFrames, CloseCodesReadAsSentencesAndSomeEndTheGatewaySession) {
  struct Case {
    int code;
    std::string text;
    bool ends_session;
  };
  // The text does not tell whether the session ends: 4009 and 4900 share their wording but differ
  // in the flag. 4899 and 4900, then 4913 and 4914, stand on either side of the edges of the range
  // that ends it.
  const std::vector<Case> cases{
      {4004, "QQ refused the access token; refreshing.", false},
      {4006, "QQ closed the gateway (code 4006).", true},
      {4007, "QQ closed the gateway (code 4007).", true},
      {4008, "QQ is rate limiting this bot; waiting.", false},
      {4009, "QQ closed the gateway (code 4009).", false},
      {4013, "QQ has not granted this bot the C2C and group @-message events.", false},
      {4014, "QQ has not granted this bot the C2C and group @-message events.", false},
      {4899, "QQ closed the gateway (code 4899).", false},
      {4900, "QQ closed the gateway (code 4900).", true},
      {4913, "QQ closed the gateway (code 4913).", true},
      {4914, "This QQ bot is offline or sandbox-only. Turn on Sandbox, or publish the bot.", false},
      {4915, "QQ has banned this bot.", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(qqbot_close_text(c.code), c.text);
    EXPECT_EQ(qqbot_close_ends_session(c.code), c.ends_session);
  }
}

// The runner against a `QqPeer`, on a clock where every wait passes in half a second of
// real time (time enough for the peer's answer; a frame that comes first cuts the wait short).
class QqRunner : public test_support::ChannelFixture {
 protected:
  QqRunner() {
    // Steady time is the start plus the waits that have been added up, so real time spent in the
    // test does not count towards the watchdog or the heartbeats.
    scripted_time.on_steady = [this] { return start + std::chrono::milliseconds(clock_ms.load()); };
    scripted_time.on_sleep = [this](std::chrono::milliseconds d) -> Task<void> {
      {
        // The inner block releases the mutex before the coroutine suspends; a lock held across the
        // co_await would block waits_seen and could be released on another thread.
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      co_await sleep_for(500ms);
      // The full requested time is added after the half second. Six heartbeat waits of 4000 ms
      // thus move the clock by 24 s in about 3 s of real time.
      clock_ms += d.count();
    };
    // An EXPECT, since the ASSERT macros return from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(store_channel_secret(state.credentials(), test_support::kConn, "appSecret", "qq-secret").ok());
  }
  // Has to come before run_runner, because the runner finds the peer through the environment
  // variable set here. Tests with several cases call it once per case, and each call replaces the
  // previous peer and its address.
  void serve(test::QqPeer::Script script, Json interval = 41250) {
    peer = std::make_unique<test::QqPeer>(ca, std::move(script), std::move(interval));
    base.emplace("QUONVELLI_QQ_URL", peer->api_url());
  }
  // Runs the runner until it stops by itself; false when it is still running after `limit`.
  bool run_runner(std::chrono::seconds limit = 60s) {
    conn = connection("qqbot", R"({"appId":"1024"})");
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "qqbot", .connection_id = conn.id,
                          .generation = 1};
    QqSeams seams{.websocket_trust_pem = ca.cert_pem()};
    // The future becomes ready when the coroutine ends. The limit is counted in real time, not on
    // the scripted clock.
    auto done = asio::co_spawn(asio::make_strand(runtime.io()), qqbot_runner(seams)(context), asio::use_future);
    return done.wait_for(limit) == std::future_status::ready;
  }
  // The way a test stops a runner that would otherwise go on reconnecting. It opens its own store
  // handle because it is called from peer scripts and from a helper thread, not only from the
  // test's own thread.
  void disable() {
    auto db = state.store.open();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(db->run("UPDATE channel_connections SET enabled=0 WHERE id=?1", test_support::kConn).ok());
  }
  std::vector<Json> heartbeats() const {
    std::vector<Json> out;
    for (const auto& f : peer->frames())
      if (f.value("op", -1) == 1) out.push_back(f);
    return out;
  }
  // Returns a copy taken under the lock, as the runner may still be adding waits on a runtime
  // thread.
  std::vector<std::chrono::milliseconds> waits_seen() {
    std::lock_guard lock(mu);
    return waits;
  }

  // Members are destroyed in reverse order, so the environment override goes first, then the peer,
  // and the authority that the peer was built with last.
  test::TestCa ca;
  std::unique_ptr<test::QqPeer> peer;
  std::optional<test::ScopedEnv> base;
  ChannelConnection conn;
  const std::chrono::steady_clock::time_point start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> clock_ms{0};
  std::vector<std::chrono::milliseconds> waits;  // guarded by mu
};

TEST_F(QqRunner, MessagesAreAnsweredInOrderWithTheirReferenceAndRepeatsAreNot) {
  allow("u-ana", "owner");
  allow("m-bob", "owner");
  const auto group = Json{{"id", "g-1"},
                          {"author", {{"member_openid", "m-bob"}}},
                          {"group_openid", "grp-1"},
                          {"content", "<@!bot>  and   you?"},
                          {"timestamp", "2027-01-15T08:00:07Z"}};
  const std::string first = test::QqPeer::dispatch("C2C_MESSAGE_CREATE", 2, test::QqPeer::c2c_message("c-1", "u-ana", "hello", "2027-01-15T08:00:05Z"));
  serve([first, group](std::size_t connection, const Json& frame) -> std::vector<std::string> {
    // Only the Identify of the first connection brings the messages; heartbeats get no answer, so
    // nothing is delivered again later.
    if (connection != 1 || frame.value("op", -1) != 2) return {};
    // Six dispatches lead to two answers, to c-1 and g-1. The repeat, the message dated 07:59:00
    // and the undated one must not reach the model either, which the count of turns checks.
    return {test::QqPeer::dispatch("READY", 1, {{"session_id", "S1"}, {"user", {{"id", "bot"}}}}),
            first,
            first,  // delivered twice
            test::QqPeer::dispatch("C2C_MESSAGE_CREATE", 3, test::QqPeer::c2c_message("c-0", "u-ana", "stale", "2027-01-15T07:59:00Z")),
            test::QqPeer::dispatch("C2C_MESSAGE_CREATE", 4, test::QqPeer::c2c_message("c-9", "u-ana", "undated", "")),
            test::QqPeer::dispatch("GROUP_AT_MESSAGE_CREATE", 5, group)};
  });
  // run_runner blocks this thread, so another one has to end it. It waits for a heartbeat as well,
  // since the test reads the first one later, and it disables the connection even when a wait
  // fails, so the runner still stops.
  std::thread ender([&] {
    if (peer->wait_until([&] { return peer->messages().size() >= 2; })) {
      peer->wait_until([&] { return !heartbeats().empty(); });
    }
    disable();
  });
  EXPECT_TRUE(run_runner());
  ender.join();
  const auto sent = peer->messages();
  ASSERT_EQ(sent.size(), 2u) << log_text();
  EXPECT_EQ(sent[0].path, "/v2/users/u-ana/messages");
  EXPECT_EQ(sent[0].raw, R"({"content":"Hello from Quon.","msg_type":0,"msg_id":"c-1","msg_seq":1})");
  EXPECT_EQ(sent[1].path, "/v2/groups/grp-1/messages");
  EXPECT_EQ(sent[1].body.value("msg_id", ""), "g-1");
  const auto turns = turns_seen();
  ASSERT_EQ(turns.size(), 2u);
  EXPECT_EQ(turns[1].text, "and you?");
  // Every dispatch came in the answer to Identify, so the first beat already carries 5, the number
  // of the last one, including those that were not answered.
  EXPECT_EQ(heartbeats().front()["d"], 5) << "a heartbeat carries the last sequence number";
  EXPECT_NE(log_text().find("QQ connected for app 1024"), std::string::npos);
  auto saved = load_connection_state(state.store, test_support::kConn);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ((*saved)["since"], now_ms.load()) << "since is written once";
}

TEST_F(QqRunner, ASilentGatewayIsLeftOnceThreeHeartbeatPeriodsAndTenSecondsPass) {
  // 1000 ms clamps to 5000, so beats come every 4000 ms and the watchdog allows 22 s: the
  // beats at 4, 8, 12, 16 and 20 s go out, the tick at 24 s ends the connection.
  serve([&](std::size_t connection, const Json&) -> std::vector<std::string> {
    // A frame on the second connection proves that the runner came back after the silence, and the
    // test can end.
    if (connection >= 2) disable();
    return {};
  }, 1000);
  EXPECT_TRUE(run_runner());
  std::size_t beats = 0;  // of the first connection, before the second one identifies
  bool identified = false;
  for (const auto& f : peer->frames()) {
    const int op = f.value("op", -1);
    // The silent gateway never gave a session, so the second connection opens with op 2 too, and
    // that marks where the first one's beats stop.
    if (op == 2 && identified) break;
    if (op == 2) identified = true;
    if (op == 1) {
      ++beats;
      EXPECT_TRUE(f["d"].is_null()) << "no dispatch came, so no sequence number is known";
    }
  }
  EXPECT_EQ(beats, 5u) << log_text();
  EXPECT_NE(log_text().find("QQ channel unavailable: QQ stopped answering; reconnecting."), std::string::npos);
  const auto waits = waits_seen();
  EXPECT_NE(std::find(waits.begin(), waits.end(), 4000ms), waits.end());
  EXPECT_NE(std::find(waits.begin(), waits.end(), 2000ms), waits.end()) << "a failed connection waits 2 s";
}

TEST_F(QqRunner, TheNextConnectionResumesUnlessTheEndingClearedTheGatewaySession) {
  struct Case {
    std::string name;
    std::string ending;  // what the gateway sends after READY on the first connection
    // 2 when the ending cleared the session and the runner must identify, 6 when it can resume.
    int next_op;
    std::string status;
    std::size_t tokens;
  };
  const std::string close = std::string(test::GatewayPeer::kCloseWith);
  const std::vector<Case> cases{
      {"4006", close + "4006", 2, "QQ closed the gateway (code 4006).", 1},
      {"4007", close + "4007", 2, "QQ closed the gateway (code 4007).", 1},
      {"4900", close + "4900", 2, "QQ closed the gateway (code 4900).", 1},
      {"4913", close + "4913", 2, "QQ closed the gateway (code 4913).", 1},
      {"4008", close + "4008", 6, "QQ is rate limiting this bot; waiting.", 1},
      {"4914", close + "4914", 6, "This QQ bot is offline or sandbox-only. Turn on Sandbox, or publish the bot.", 1},
      {"4004", close + "4004", 6, "QQ refused the access token; refreshing.", 2},
      {"dropped without a close frame", std::string(test::GatewayPeer::kEnd), 6, "QQ gateway dropped.", 1},
      {"reconnect", R"({"op":7,"d":null})", 6, "QQ asked to reconnect.", 1},
      {"invalid session, resumable", R"({"op":9,"d":true})", 6, "QQ ended the gateway session; reconnecting.", 1},
      {"invalid session", R"({"op":9,"d":false})", 2, "QQ ended the gateway session; reconnecting.", 1},
      {"invalid session, no d", R"({"op":9})", 2, "QQ ended the gateway session; reconnecting.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a cached token. Otherwise a token from the case before would be
    // used again and the count of requests would be one too low.
    state.tokens.forget("qqbot");
    auto statuses = std::make_shared<std::vector<std::string>>();
    serve([&, statuses](std::size_t connection, const Json& frame) -> std::vector<std::string> {
      const int op = frame.value("op", -1);
      if (op != 2 && op != 6) return {};
      if (connection == 1)
        return {test::QqPeer::dispatch("READY", 1, {{"session_id", "S1"}}), c.ending};
      // Read while the second connection opens, when the status still shows why the first one
      // ended, and before disabling the connection can change it.
      statuses->push_back(state.status.get(test_support::kConn).value_or(""));
      disable();
      return {close + "4009"};
    });
    EXPECT_TRUE(run_runner());
    EXPECT_EQ(peer->opening_ops(), (std::vector<int>{2, c.next_op}));
    ASSERT_EQ(statuses->size(), 1u);
    EXPECT_EQ(statuses->front(), c.status);
    EXPECT_EQ(peer->token_requests(), c.tokens) << "only 4004 drops the token";
    if (c.next_op == 6) {
      const auto resume = peer->frames();
      const auto it = std::find_if(resume.begin(), resume.end(), [](const Json& f) { return f.value("op", -1) == 6; });
      ASSERT_NE(it, resume.end());
      EXPECT_EQ((*it)["d"]["session_id"], "S1");
      // READY was the only numbered dispatch, so its own sequence number is the one to resume
      // from.
      EXPECT_EQ((*it)["d"]["seq"], 1);
    }
  }
}

TEST_F(QqRunner, ARateLimitedTokenIsTriedAgainWhileARejectedSecretStopsTheRunner) {
  struct Case {
    std::string name;
    std::pair<int, std::string> first_answer;
    std::string shown;
    bool connects;
  };
  const std::vector<Case> cases{
      {"rate limited", {429, R"({"code":100013,"message":"too many requests"})"},
       "QQ did not issue an access token (HTTP 429): too many requests", true},
      {"rejected", {401, R"({"code":100016,"message":"invalid appsecret"})"},
       "QQ rejected this App ID or App Secret. (invalid appsecret)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    state.tokens.forget("qqbot");
    serve([&](std::size_t, const Json& frame) -> std::vector<std::string> {
      // Ends the case that connects. The rejected secret never gets this far, so there the runner
      // has to stop by itself with the connection still enabled.
      if (frame.value("op", -1) == 2) disable();
      return {};
    });
    // The answers are given in order: the retry gets the good token, while the rejected case must
    // leave it unused. The lifetime arrives as the text "+600", and the connection must still come
    // up.
    peer->answer_tokens({c.first_answer, {200, R"({"access_token":"fresh","expires_in":"+600"})"}});
    EXPECT_TRUE(run_runner());
    EXPECT_NE(log_text().find("QQ channel unavailable: " + c.shown), std::string::npos) << log_text();
    EXPECT_EQ(peer->opening_ops().size(), c.connects ? 1u : 0u);
    EXPECT_EQ(peer->token_requests(), c.connects ? 2u : 1u);
    if (!c.connects) {
      // Checked only where the runner stops on the error; after a retry that succeeds, the status
      // moves on.
      EXPECT_EQ(state.status.get(test_support::kConn), c.shown);
    }
  }
}

TEST_F(QqRunner, TheReplyDispatcherAnswersTheChatsLatestMessage) {
  serve({});
  ASSERT_TRUE(add_qqbot_channel(state).ok());
  auto sender = state.senders.find("qqbot");
  ASSERT_TRUE(sender);
  const ChannelSettings settings{"qqbot", OrderedJson{{"appId", "7001"}}, {{"appSecret", "qq-secret"}}};
  // The reference is kept per App ID and chat, so both must match those passed to send below for
  // the reply to carry latest-1. The runner is not started in this test; the reference is put in
  // by hand.
  qq_reply_refs(state).remember("7001", "group:g-7", "latest-1", channel_steady(state));
  auto sent = test_support::run_on(runtime, sender->send("", settings, "group:g-7", "a later note"));
  ASSERT_TRUE(sent.ok()) << sent.error().message;
  ASSERT_EQ(peer->messages().size(), 1u);
  EXPECT_EQ(peer->messages()[0].raw, R"({"content":"a later note","msg_type":0,"msg_id":"latest-1","msg_seq":1})");
  // Both the App ID and the secret are missing here, and the error names the App ID.
  auto refused =
      test_support::run_on(runtime, sender->send("", ChannelSettings{"qqbot", OrderedJson::object(), {}}, "c2c:u", "x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "Enter the App ID.");
}

TEST_F(QqRunner, AConnectionWithoutItsSecretNeedsSetup) {
  serve({});
  // Takes back the secret that the fixture's constructor stored. The runner must then stop without
  // asking for a token, although nobody disables the connection.
  ASSERT_TRUE(delete_channel_secret(state.credentials(), test_support::kConn, "appSecret").ok());
  EXPECT_TRUE(run_runner());
  EXPECT_EQ(state.status.get(test_support::kConn), "Needs setup");
  EXPECT_EQ(peer->token_requests(), 0u);
}

}  // namespace
}  // namespace qv::channels
