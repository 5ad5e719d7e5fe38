// DingTalk: robot messages read from Stream frames, the acknowledgements, where a reply goes
// (the session webhook while more than 10 s of it remain, else the robot API; the reply
// dispatcher wants five minutes), the sends against api.dingtalk.com and oapi.dingtalk.com
// served from loopback over TLS, and Stream sessions against a scripted gateway over wss://:
// a message acknowledged and answered through its session webhook, and a silent gateway left
// after 120 s on an injected clock.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "app/channels/dingtalk/stream.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace dingtalk;
namespace {

using namespace std::chrono_literals;

// A fixed present in Unix milliseconds, handed to the code as an argument where it can be, so the
// expiry cases do not depend on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Builds a direct text message that the reader accepts, then applies the overrides, so a case
// names only what it changes. An override of null removes the member; any other value replaces the
// whole top-level member, so a new text object does not merge with the old one.
Json robot_message(Json overrides = Json::object()) {
  Json m{{"msgtype", "text"},
         {"senderId", "$:LWCP_v1:$abc"},
         {"chatbotUserId", "$:LWCP_v1:$bot"},
         {"conversationType", "1"},
         {"text", {{"content", "  hello \n there "}}},
         {"conversationId", "cid-1"},
         {"senderStaffId", "staff-7"},
         {"sessionWebhook", "https://oapi.dingtalk.com/robot/sendBySession?session=s1"},
         {"sessionWebhookExpiredTime", kNow + 3'600'000},
         {"senderNick", " Ana "},
         {"msgId", "msg-1"},
         {"createAt", kNow}};
  for (auto& [k, v] : overrides.items()) {
    if (v.is_null()) m.erase(k);
    else m[k] = v;
  }
  return m;
}

// The message goes in as dumped text, because a frame's data member is a string. The frame id is
// separate from the message's own msgId, so one message can be delivered in two frames.
Json callback(const Json& message, std::string id = "frame-1") {
  return Json{{"specVersion", "1.0"},
              {"type", "CALLBACK"},
              {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", id}, {"contentType", "application/json"}}},
              {"data", message.dump()}};
}

TEST(DingtalkStream, RobotMessagesAreReadIntoChatKeysAndEveryFrameWithAnIdIsAcknowledged) {
  struct Case {
    std::string name;
    Json frame;
    std::optional<std::string> chat_key;  // none: not a message
  };
  Json system{{"type", "SYSTEM"}, {"headers", {{"topic", "ping"}, {"messageId", "s-1"}}}, {"data", R"({"opaque":"x"})"}};
  // The conversation type is given both as the number 2 and as the string "2", and a group message
  // counts only with isInAtList set. The robot's own message is known by a sender id equal to
  // chatbotUserId. A direct message without a staff id falls back to its conversation, which gives
  // it a chat: key in place of a user: key.
  const std::vector<Case> cases{
      {"direct from staff", callback(robot_message()), "user:staff-7"},
      {"direct without staff id", callback(robot_message({{"senderStaffId", nullptr}})), "chat:cid-1"},
      {"group mentioning the robot", callback(robot_message({{"conversationType", 2}, {"isInAtList", true}})), "group:cid-1"},
      {"group without the mention", callback(robot_message({{"conversationType", "2"}})), std::nullopt},
      {"the robot's own", callback(robot_message({{"senderId", "$:LWCP_v1:$bot"}})), std::nullopt},
      {"a picture", callback(robot_message({{"msgtype", "picture"}})), std::nullopt},
      {"blank text", callback(robot_message({{"text", {{"content", " \n "}}}})), std::nullopt},
      {"unknown conversation type", callback(robot_message({{"conversationType", "3"}})), std::nullopt},
      {"no message id", callback(robot_message({{"msgId", nullptr}})), std::nullopt},
      {"a system frame", system, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = dingtalk_parse_callback(c.frame);
    // An assertion and not an expectation, because the chat key is dereferenced next and must be
    // there whenever a message is.
    ASSERT_EQ(message.has_value(), c.chat_key.has_value());
    if (message) {
      EXPECT_EQ(message->chat_key, *c.chat_key);
    }
  }
  auto read = dingtalk_parse_callback(callback(robot_message()));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->text, "hello there");
  EXPECT_EQ(read->sender_id, "staff-7");
  EXPECT_EQ(read->sender_name, "Ana");
  EXPECT_EQ(read->created, kNow);
  EXPECT_TRUE(read->webhook);
  // The message itself is still read; only its webhook is left empty, so it can be answered
  // another way.
  EXPECT_FALSE(dingtalk_parse_callback(callback(robot_message({{"sessionWebhook", "https://evil.example/robot"}})))->webhook)
      << "a reply address elsewhere is never used";
  EXPECT_EQ(dingtalk_ack_frame(callback(robot_message()))->dump(),
            R"({"code":200,"headers":{"contentType":"application/json","messageId":"frame-1"},"message":"OK","data":"{\"response\":null}"})");
  // A system frame gets its own data back, where a robot message gets a null response.
  EXPECT_EQ(dingtalk_ack_frame(system)->at("data"), R"({"opaque":"x"})");
  // The id here is the number 5 and not a string, so there is nothing to acknowledge with and no
  // frame is made.
  EXPECT_FALSE(dingtalk_ack_frame(Json{{"type", "CALLBACK"}, {"headers", {{"messageId", 5}}}}));
}

TEST(DingtalkStream, ASessionWebhookIsUsedWhileMoreThanTenSecondsRemain) {
  DingTalkMessage m;
  struct Case {
    std::optional<std::pair<std::string, std::uint64_t>> webhook;
    bool usable;
  };
  const std::string url = "https://oapi.dingtalk.com/robot/sendBySession?session=s";
  // The limit is strict: with 10,001 ms left the webhook is usable, with exactly 10,000 it is not.
  // An expiry of 0 does not count as long past but leaves the webhook usable.
  for (const auto& c : std::vector<Case>{{std::pair{url, kNow + 10'001}, true},
                                         {std::pair{url, kNow + 10'000}, false},
                                         {std::pair{url, kNow - 1}, false},
                                         {std::pair{url, 0}, true},
                                         {std::nullopt, false}}) {
    m.webhook = c.webhook;
    // The expiry is printed to tell the rows apart, with 1 standing for the row that has no
    // webhook.
    EXPECT_EQ(dingtalk_webhook_usable(m, kNow), c.usable) << (c.webhook ? c.webhook->second : 1);
  }
  DingtalkWebhooks hooks;
  // The first webhook has 240,000 ms left, which is four minutes and too short for the dispatcher;
  // the second has six. Both would pass the ten-second rule above. The lookup needs the same app
  // and the same chat that were remembered.
  hooks.remember("ding1", "user:a", url, kNow + 240'000, kNow);
  hooks.remember("ding1", "user:b", url, kNow + 360'000, kNow);
  EXPECT_EQ(hooks.find("ding1", "user:a", kNow), std::nullopt) << "the dispatcher wants five minutes";
  EXPECT_EQ(hooks.find("ding1", "user:b", kNow), url);
  EXPECT_EQ(hooks.find("ding2", "user:b", kNow), std::nullopt);
  // The host is compared whole and with its case: neither a longer name that begins with the
  // allowed one nor an upper-case spelling gets through.
  EXPECT_TRUE(dingtalk_webhook_allowed("https://api.dingtalk.com/x"));
  EXPECT_FALSE(dingtalk_webhook_allowed("https://api.dingtalk.com.evil.example/x"));
  EXPECT_FALSE(dingtalk_webhook_allowed("https://OAPI.dingtalk.com/x"));
}

class DingtalkSends : public ::testing::Test {
 protected:
  // The runtime is stopped in the destructor's body, before any member is destroyed, so a task
  // still running does not outlive the server, options or tokens it uses.
  ~DingtalkSends() override { runtime.shutdown(5s); }
  // The robot API answers `answers` in turn (the last repeats); webhooks answer `hook`.
  void serve(std::vector<std::pair<int, std::string>> answers, std::pair<int, std::string> hook = {200, R"({"errcode":0})"}) {
    // Token and webhook requests are answered before the list is touched, so only robot API calls
    // use up an answer. With a 401 and a 200 in the list, the first call gets the 401 and each
    // later one the 200. The counter is shared, so copies of the handler go on counting together.
    auto served = test::serve_hosts(ca, {"api.dingtalk.com", "oapi.dingtalk.com"},
                                    [answers, hook, n = std::make_shared<std::size_t>(0)](const test::RawRequest& r) {
                                      if (r.target == "/v1.0/oauth2/accessToken")
                                        return test::RawReply::text(200, R"({"accessToken":"dt-token","expireIn":7200})");
                                      if (r.target.starts_with("/robot/")) return test::RawReply::text(hook.first, hook.second);
                                      // The index stops at the last answer. The list must not be
                                      // empty, as its size less one would wrap round to a huge
                                      // index.
                                      const auto& [status, body] = answers[std::min((*n)++, answers.size() - 1)];
                                      return test::RawReply::text(status, body);
                                    });
    // Each call to serve puts a new server in place of the old one, so the counts of requests
    // begin again at zero for each case.
    server = std::move(served.server);
    options = std::move(served.options);
  }
  template <class T>
  std::string run(Task<T> task) {
    // Waits on the test's own thread until the task has ended. It must not be called from the
    // runtime's worker, which would then be waiting for itself.
    auto r = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
    return r ? std::string() : r.error().message;
  }
  // The failure's sentence ("" when it was sent) and whether it stands.
  std::pair<std::string, bool> refusal(Task<SendResult> task) {
    auto r = asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get();
    if (r) return {std::string(), false};
    // Tells a refusal that would be repeated on another try from one that may pass, such as a rate
    // limit.
    return {r.error().message, r.error().refused_for_good()};
  }
  std::size_t count(std::string_view prefix) const {
    const auto all = server->requests();
    return static_cast<std::size_t>(std::count_if(all.begin(), all.end(), [prefix](const auto& r) { return r.target.starts_with(prefix); }));
  }
  // Made anew for each call, so it uses the options of the latest serve and not those of a server
  // already replaced.
  LimitedClient client() const { return dingtalk_client(30s, options); }
  DingTalkSettings app{"ding1", "secret-1"};

  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  AccessTokenCache tokens;
  AsyncRuntime runtime{1, 1};
};

TEST_F(DingtalkSends, TheRobotApiRetriesOnceOn401AndRefusalsReadAsSentences) {
  struct Case {
    std::string name, chat;
    std::vector<std::pair<int, std::string>> answers;
    std::string error;
    std::size_t tokens, sends;
    bool for_good = false;  // whether the failure stands
  };
  const std::string not_delivered = "DingTalk would not deliver to this person (unknown, rate-limited or not allowed).";
  // The two numbers are token requests and sends. A 401 brings one new token and one more send, so
  // both read 2, and a second 401 is final for this call yet does not stand for good.
  // Rate-limited, unknown and forbidden people share one sentence, but only the last two stand. A
  // chat the robot API cannot address costs no request, not even for a token.
  const std::vector<Case> cases{
      {"delivered", "user:staff-7", {{200, "{}"}}, "", 1, 1},
      {"401 then delivered", "group:cid", {{401, "{}"}, {200, "{}"}}, "", 2, 2},
      {"401 twice", "user:staff-7", {{401, R"({"message":"token expired"})"}}, "DingTalk refused the message (HTTP 401): token expired", 2, 2},
      {"rate-limited", "user:staff-7", {{200, R"({"flowControlledStaffIdList":["staff-7"]})"}}, not_delivered, 1, 1},
      {"unknown", "user:staff-7", {{200, R"({"invalidStaffIdList":["staff-7"]})"}}, not_delivered, 1, 1, true},
      {"not allowed", "user:staff-7", {{200, R"({"forbiddenStaffIdList":["staff-7"]})"}}, not_delivered, 1, 1, true},
      {"a refused message", "group:cid", {{400, R"({"message":"robot not in group"})"}},
       "DingTalk refused the message (HTTP 400): robot not in group", 1, 1, true},
      {"DingTalk in trouble", "group:cid", {{503, "{}"}}, "DingTalk refused the message (HTTP 503): request failed", 1, 1},
      {"empty lists", "user:staff-7", {{200, R"({"invalidStaffIdList":[],"forbiddenStaffIdList":[]})"}}, "", 1, 1},
      {"a chat only a webhook reaches", "chat:cid", {{200, "{}"}}, "This DingTalk chat can only be answered right after its sender writes.", 0, 0},
      {"user with nothing after it", "user:", {{200, "{}"}}, "This DingTalk chat can only be answered right after its sender writes.", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cache lives through all the cases. Without this a token from an earlier case would be
    // reused and the expected count of 1 would read 0.
    tokens.forget("dingtalk");
    serve(c.answers);
    EXPECT_EQ(refusal(dingtalk_send(client(), app, c.chat, "hi", tokens)), std::pair(c.error, c.for_good));
    EXPECT_EQ(count("/v1.0/oauth2/accessToken"), c.tokens);
    EXPECT_EQ(count("/v1.0/robot/"), c.sends);
  }
  serve({{200, "{}"}});
  ASSERT_EQ(run(dingtalk_send(client(), app, "group:cid", "hi", tokens)), "");
  // The send comes after any token request, so it is the last one logged.
  const auto last = server->requests().back();
  EXPECT_EQ(last.target, "/v1.0/robot/groupMessages/send");
  EXPECT_EQ(last.header("x-acs-dingtalk-access-token"), "dt-token");
  EXPECT_EQ(last.body, R"({"robotCode":"ding1","openConversationId":"cid","msgKey":"sampleText","msgParam":"{\"content\":\"hi\"}"})");
}

TEST_F(DingtalkSends, AWebhookReplyFollowsItsErrcodeOverItsStatus) {
  const std::string url = "https://oapi.dingtalk.com/robot/sendBySession?session=s1";
  struct Case {
    std::pair<int, std::string> hook;
    std::string error;
    bool for_good = false;  // whether the failure stands: an errcode DingTalk names does, unless busy or too fast
  };
  // The errcode decides where there is one: 0 under HTTP 500 is a delivery, and 310000 under HTTP
  // 200 a refusal that stands. Codes 130101 and -1 are named by the server too but may pass.
  // Without a JSON body the code reads -1 and the status decides, so 404 stands and 502 does not.
  for (const auto& c : std::vector<Case>{
           {{200, R"({"errcode":0})"}, ""},
           {{500, R"({"errcode":0})"}, ""},
           {{200, R"({"errcode":310000,"errmsg":"keywords not in content"})"},
            "DingTalk refused the reply (HTTP 200, code 310000): keywords not in content", true},
           {{200, R"({"errcode":130101,"errmsg":"send too fast"})"},
            "DingTalk refused the reply (HTTP 200, code 130101): send too fast"},
           {{200, R"({"errcode":-1,"errmsg":"system busy"})"}, "DingTalk refused the reply (HTTP 200, code -1): system busy"},
           {{404, "<html>"}, "DingTalk refused the reply (HTTP 404, code -1): request failed", true},
           {{502, "<html>"}, "DingTalk refused the reply (HTTP 502, code -1): request failed"}}) {
    SCOPED_TRACE(c.hook.second);
    serve({{200, "{}"}}, c.hook);
    // 9000 bytes make three pieces, each posted by itself, so a success is three requests and a
    // refusal of the first leaves it at one.
    EXPECT_EQ(refusal(dingtalk_reply(client(), url, std::string(9000, 'a'))), std::pair(c.error, c.for_good));
    EXPECT_EQ(count("/robot/"), c.error.empty() ? 3u : 1u) << "the first refusal stops the pieces";
  }
  serve({{200, "{}"}});
  // The host is checked before anything is sent, so the server has seen no request at all.
  EXPECT_EQ(run(dingtalk_reply(client(), "https://evil.example/robot", "hi")), "DingTalk sent a reply address Quonvelli will not use.");
  EXPECT_EQ(server->requests().size(), 0u);
}

class DingtalkSession : public test_support::ChannelFixture {
 protected:
  struct Gateway {
    std::unique_ptr<test::GatewayPeer> peer;
    // Shared with the HTTP handler, which is built before the peer has a port. The handler keeps a
    // pointer to this string, and the real address is written into it once the peer is listening.
    std::shared_ptr<std::string> ws_url = std::make_shared<std::string>();
    DingtalkSessionSeams seams;
  };
  // Builds one peer that is token server, robot API, webhook host and Stream gateway at once. The
  // first argument holds the frames sent on connecting; the second answers each frame the client
  // sends. The peer has to be kept alive for as long as a session uses it.
  Gateway gateway(std::vector<std::string> on_connect, std::function<std::vector<std::string>(const std::string&)> on_frame) {
    Gateway g;
    // The certificate names localhost as well, because the WebSocket address handed out below uses
    // that name while the API calls use DingTalk's hosts.
    cert = ca.issue({"api.dingtalk.com", "oapi.dingtalk.com", "localhost"});
    test::GatewayOptions options;
    options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
    options.http = [url = g.ws_url](const test::RawRequest& r) -> std::optional<std::string> {
      if (r.target == "/v1.0/oauth2/accessToken") return R"({"accessToken":"dt-token","expireIn":7200})";
      if (r.target == "/v1.0/gateway/connections/open") return Json{{"endpoint", *url}, {"ticket", "t+1/2"}}.dump();
      if (r.target.starts_with("/robot/") || r.target.starts_with("/v1.0/robot/")) return R"({"errcode":0})";
      return std::nullopt;
    };
    g.peer = std::make_unique<test::GatewayPeer>(std::move(on_connect), std::move(on_frame), options);
    *g.ws_url = g.peer->url_for("localhost", "/connect");
    // The address ends in a port and a path, so the digits after the last colon are the port; stoi
    // stops at the slash.
    const int port = std::stoi(g.ws_url->substr(g.ws_url->rfind(':') + 1));
    // Sends both API hosts to the peer's own port. The WebSocket has a trust setting of its own,
    // so the test CA is given to it separately.
    g.seams.http = test::options_for_hosts(ca, {"api.dingtalk.com", "oapi.dingtalk.com"}, port);
    g.seams.websocket_trust_pem = ca.cert_pem();
    return g;
  }
  // Runs one session to its end and returns what ended it. The client secret is put into the
  // settings directly, and the seams replace only the HTTP options and the WebSocket trust.
  Result<void> run_session(const Gateway& g) {
    ChannelConnection c = connection("dingtalk", R"({"clientId":"ding1"})");
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "dingtalk", .connection_id = c.id, .generation = 1};
    TransportPass pass{.state = state, .context = context, .connection = c,
                       .settings = ChannelSettings{"dingtalk", c.config, {{"clientSecret", "secret-1"}}}};
    return test_support::run_on(runtime, run_dingtalk_with(pass, g.seams));
  }
  test::TestCa ca;
  test::TestCertificate cert;
};

// Only a close frame is DingTalk closing the connection; a line that just ends is a drop.
TEST_F(DingtalkSession, AConnectionEndedWithoutACloseFrameDropped) {
  const struct {
    std::string ending, text;
  } cases[] = {{std::string(test::GatewayPeer::kEnd), "DingTalk Stream connection dropped."},
               {std::string(test::GatewayPeer::kClose), "DingTalk closed the Stream connection."}};
  // The handler holds the case by reference, which works because its gateway is destroyed at the
  // end of the same round.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // It ends once the client has acknowledged a message, so the end meets the reading loop.
    auto g = gateway({callback(robot_message()).dump()}, [&c](const std::string&) {
      return std::vector<std::string>{c.ending};
    });
    auto ended = run_session(g);
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message, c.text);
  }
}

TEST_F(DingtalkSession, AMessageIsAcknowledgedOnceAndAnsweredThroughItsSessionWebhook) {
  // Admits the sender, so that the message leads to a turn and an answer.
  allow("staff-7", "guest");
  const std::string frame = callback(robot_message()).dump();
  auto acks = std::make_shared<std::atomic<int>>(0);
  // Both frames carry the same msgId under different frame ids, as when a message is delivered
  // again. Each frame needs its acknowledgement, but only one turn may follow.
  auto g = gateway({frame, callback(robot_message(), "frame-2").dump()}, [acks](const std::string& sent) -> std::vector<std::string> {
    const Json parsed = parse_json_or_discarded(sent);
    // The counter goes up only for a frame with code 200, since the conditions are tested from
    // left to right. The second acknowledgement closes the connection, which ends the session
    // below.
    if (parsed.is_object() && parsed.value("code", 0) == 200 && ++*acks == 2) return {std::string(test::GatewayPeer::kClose)};
    return {};
  });
  auto ended = run_session(g);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "DingTalk closed the Stream connection.");
  EXPECT_EQ(acks->load(), 2) << "both deliveries are acknowledged";
  // The answer is sent apart from the reading of frames and may come after the session has ended,
  // so it is waited for before the requests are counted.
  ASSERT_TRUE(test::eventually([&] {
    for (const auto& r : g.peer->http_requests())
      if (r.target.starts_with("/robot/sendBySession")) return true;
    return false;
  }, 10s));
  std::size_t hooks = 0, opened = 0;
  for (const auto& r : g.peer->http_requests()) {
    if (r.target.starts_with("/robot/sendBySession")) {
      ++hooks;
      EXPECT_EQ(r.body, R"({"msgtype":"text","text":{"content":"Hello from Quon."}})");
    }
    if (r.target == "/v1.0/gateway/connections/open") ++opened;
  }
  EXPECT_EQ(hooks, 1u) << "the repeated message is answered once";
  // One opening means the session did not reconnect by itself after the close.
  EXPECT_EQ(opened, 1u);
  EXPECT_EQ(turns_seen().size(), 1u);
  EXPECT_EQ(turns_seen()[0].text, "hello there");
}

// Forty messages while the first one's turn still runs: each frame is acknowledged as it
// comes, however many turns wait for the worker.
TEST_F(DingtalkSession, EveryFrameIsAcknowledgedWhileTurnsWait) {
  allow("staff-7", "guest");
  constexpr int kMessages = 40;
  std::vector<std::string> frames;
  // Message ids and frame ids all differ, so no message is dropped as a repeat and forty turns are
  // due.
  for (int i = 1; i <= kMessages; ++i)
    frames.push_back(callback(robot_message({{"msgId", fmt::format("msg-{}", i)}}), fmt::format("frame-{}", i)).dump());
  auto acks = std::make_shared<std::atomic<int>>(0);
  auto g = gateway(frames, [acks](const std::string& sent) -> std::vector<std::string> {
    const Json parsed = parse_json_or_discarded(sent);
    if (parsed.is_object() && parsed.value("code", 0) == 200 && ++*acks == kMessages)
      return {std::string(test::GatewayPeer::kClose)};
    return {};
  });
  // The second function is the condition that has to come true while the first turn is held: all
  // forty acknowledgements counted. If reading waited for turns, the count would stop short.
  const auto run = run_holding_turns([&] { return run_session(g); }, [&] { return acks->load() == kMessages; });
  ASSERT_TRUE(run.ended && !run.ended->ok());
  EXPECT_EQ(run.ended->error().message, "DingTalk closed the Stream connection.");
  EXPECT_TRUE(run.done_while_held) << acks->load() << " frames acknowledged while the first turn ran";
  // The turns go on after the session has closed, so all forty are waited for: acknowledging early
  // must not lose any.
  EXPECT_TRUE(test::eventually([&] { return turns_seen().size() == std::size_t{kMessages}; }, 30s))
      << turns_seen().size();
}

TEST_F(DingtalkSession, AGatewaySilentForMoreThan120SecondsIsLeftOnTheInjectedClock) {
  // Milliseconds added to the real start time. Atomic, because the session's thread moves it on
  // while the test reads it.
  auto clock = std::make_shared<std::atomic<std::int64_t>>(0);
  const auto start = std::chrono::steady_clock::now();
  scripted_time.on_steady = [clock, start] { return start + std::chrono::milliseconds(clock->load()); };
  // A sleep returns at once and moves the clock on by the time asked for, so minutes of silence
  // pass without waiting. Time stands still between sleeps, which makes the number of ticks decide
  // when the session ends.
  scripted_time.on_sleep = [clock](std::chrono::milliseconds wait) -> Task<void> {
    clock->fetch_add(wait.count());
    co_return;
  };
  // Sends nothing on connecting and nothing in reply, so from the client's side the gateway is
  // silent throughout.
  auto g = gateway({}, [](const std::string&) { return std::vector<std::string>{}; });
  auto ended = run_session(g);
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "DingTalk stopped answering; reconnecting.");
  // The silence must pass 120 s before the session gives up, so exactly 120,000 is too early. The
  // upper bound leaves 30 s for the check that notices it.
  EXPECT_GT(clock->load(), 120'000);
  EXPECT_LE(clock->load(), 150'000) << "the first tick past 120 s of silence ends it";
}

}  // namespace
}  // namespace qv::channels
