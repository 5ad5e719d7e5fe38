// Feishu's event connection: message events read into messages (mentions, groups, senders),
// the endpoint answer and ping intervals, and one session against a scripted Feishu over
// wss:// and HTTPS with a test authority: pinged, every complete data frame acknowledged, a
// message split over three frames with a character cut between two of them answered whole,
// a repeated message answered once, and the close of the connection reported.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>

#include "app/channels/feishu/events.h"
#include "app/core/json.h"
#include "tests/channels/channel_fixture.h"
#include "tests/support/channel_peers.h"
#include "tests/support/program_child.h"
#include "tests/support/served_hosts.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace feishu;
namespace {

using namespace std::chrono_literals;

// Builds a valid direct or group message that a test then bends in one place. The content is JSON
// packed in a string, so it is dumped on its own. The header carries create_time "1", unlike the
// message's, which shows which of the two is read. create_time is Json so that it can be passed as
// text or as a number.
Json event(std::string chat_type, std::string text, Json mentions = Json::array(), std::string sender = "ou_user",
           Json create_time = "1800000000001", std::string message_type = "text") {
  return Json{{"schema", "2.0"},
              {"header", {{"event_type", "im.message.receive_v1"}, {"create_time", "1"}}},
              {"event",
               {{"sender", {{"sender_type", "user"}, {"sender_id", {{"open_id", sender}}}}},
                {"message",
                 {{"message_id", "om_1"},
                  {"chat_id", "oc_1"},
                  {"chat_type", chat_type},
                  {"message_type", message_type},
                  {"create_time", create_time},
                  {"content", Json{{"text", text}}.dump()},
                  {"mentions", mentions}}}}}};
}

// The key is the placeholder that stands in the message text; the name is what a reader should see
// in its place.
Json mention(std::string key, Json name, std::string open_id) {
  return Json{{"key", key}, {"name", name}, {"id", {{"open_id", open_id}}}};
}

TEST(FeishuEvents, MessagesAreReadForTheBotAndMentionsResolved) {
  const std::optional<std::string> bot = "ou_bot";
  Json keys = Json::array();
  // Ten people are needed so that one key, "@_user_1", is the beginning of another, "@_user_10".
  for (int i = 1; i <= 10; ++i) keys.push_back(mention("@_user_" + std::to_string(i), "Person " + std::to_string(i), "ou_" + std::to_string(i)));
  // The leading blank must survive: the expected text has "@ Spaced", so a name that is not blank
  // is used as it came.
  keys[0]["name"] = " Spaced";
  struct Case {
    std::string name;
    Json payload;
    std::optional<std::string> bot;
    std::optional<std::string> text;  // none: dropped
  };
  // Each of these three changes a single field of an event that would otherwise be read, so the
  // drop can only be due to that field.
  Json not_user = event("p2p", "hi");
  not_user["event"]["sender"]["sender_type"] = "app";
  Json bad_content = event("p2p", "hi");
  bad_content["event"]["message"]["content"] = "{not json";
  Json other_event = event("p2p", "hi");
  other_event["header"]["event_type"] = "im.message.read_v1";
  // A mention of the bot is cut out, and a message with nothing else left is dropped. Other
  // mentions become "@" and the name. Replacing "@_user_1" first would turn "@_user_10" into "@
  // Spaced0". Runs of blanks, the wide U+3000 among them, shrink to one space. With the bot
  // unknown, a group message is dropped, since nothing shows that it was addressed, while a direct
  // one is kept with the mention spelled out.
  const std::vector<Case> cases{
      {"direct", event("p2p", "  hello\u3000 there  "), bot, "hello there"},
      {"group mentioning the bot", event("group", "@_user_1 status", Json::array({mention("@_user_1", "Quon", "ou_bot")})), bot,
       "status"},
      {"group without the bot", event("group", "@_user_1 status", Json::array({mention("@_user_1", "Ana", "ou_ana")})), bot,
       std::nullopt},
      {"only the bot's mention", event("p2p", "@_user_1", Json::array({mention("@_user_1", "Quon", "ou_bot")})), bot,
       std::nullopt},
      {"longest key first", event("p2p", "@_user_1 and @_user_10", keys), bot, "@ Spaced and @Person 10"},
      {"blank name", event("p2p", "hi @_user_2", Json::array({mention("@_user_2", " ", "ou_2")})), bot, "hi @someone"},
      {"no bot known, direct", event("p2p", "@_user_1 hi", Json::array({mention("@_user_1", "Quon", "ou_bot")})), std::nullopt,
       "@Quon hi"},
      {"no bot known, group", event("group", "@_user_1 hi", Json::array({mention("@_user_1", "Quon", "ou_bot")})),
       std::nullopt, std::nullopt},
      {"from the bot itself", event("p2p", "hi", Json::array(), "ou_bot"), bot, std::nullopt},
      {"not a user", not_user, bot, std::nullopt},
      {"content not JSON", bad_content, bot, std::nullopt},
      {"an image", event("p2p", "hi", Json::array(), "ou_user", "1", "image"), bot, std::nullopt},
      {"another event", other_event, bot, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto message = feishu_parse_message(c.payload, c.bot);
    // Stops the test on a mismatch, so the text is compared only when both sides hold one.
    ASSERT_EQ(message.has_value(), c.text.has_value());
    if (message) {
      EXPECT_EQ(message->text, *c.text);
    }
  }
  const auto read = feishu_parse_message(event("p2p", "hi"), bot);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->message_id, "om_1");
  EXPECT_EQ(read->chat_id, "oc_1");
  EXPECT_EQ(read->sender_id, "ou_user");
  // The message's own time, not the "1" in the header. The lines below add that a plain number is
  // taken as well, and that a negative time becomes 0.
  EXPECT_EQ(read->create_time, 1800000000001u);
  EXPECT_EQ(feishu_parse_message(event("p2p", "hi", Json::array(), "ou_user", 42), bot)->create_time, 42u);
  EXPECT_EQ(feishu_parse_message(event("p2p", "hi", Json::array(), "ou_user", "-3"), bot)->create_time, 0u);
}

TEST(FeishuEvents, TheEndpointAnswerAndPongsSetTheAddressServiceAndSilenceLimit) {
  // A successful answer around the given address. Without a config the ClientConfig object is
  // empty, which is how the default interval is reached.
  const auto ok_answer = [](std::string url, Json config = Json::object()) {
    return Json{{"code", 0}, {"data", {{"URL", url}, {"ClientConfig", config}}}};
  };
  // The service number is found between other query parameters and may carry a plus sign.
  auto endpoint = feishu_event_endpoint(ok_answer("wss://x.feishu.cn/ws?a=1&service_id=+42&b=2", {{"PingInterval", 90}}));
  ASSERT_TRUE(endpoint.ok());
  EXPECT_EQ(endpoint->service, 42u);
  EXPECT_EQ(endpoint->ping_interval, 90s);
  // Both expected limits fit three ping intervals plus 30 s: 3 x 90 + 30 = 300 and 3 x 120 + 30 =
  // 390.
  EXPECT_EQ(feishu_silence_limit(endpoint->ping_interval), 300s) << "a 90 s ping gives a 300 s silence limit";
  EXPECT_EQ(feishu_silence_limit(120s), 390s);
  // "4a" gives 0 and not 4: a value that is only partly a number does not count. An answer that
  // names no interval falls back to 120 s.
  EXPECT_EQ(feishu_event_endpoint(ok_answer("wss://x/ws?service_id=4a"))->service, 0u);
  EXPECT_EQ(feishu_event_endpoint(ok_answer("wss://x/ws"))->ping_interval, 120s);
  struct Case {
    Json answer;
    std::string error;
  };
  const std::vector<Case> refusals{
      {ok_answer("https://x/ws"), "Feishu did not return an event connection address."},
      {ok_answer("wss:/"), "Feishu did not return an event connection address."},
      {Json{{"code", 403}, {"msg", " denied "}}, "Feishu rejected this App ID or App Secret. (denied)"},
      {Json{{"code", 514}}, "Feishu rejected this App ID or App Secret. (request failed)"},
      {Json{{"code", 1000040350}}, "Feishu allows no more long connections for this app. Close another client using it."},
      {Json{{"code", 7}, {"msg", "busy"}}, "Feishu would not open an event connection (code 7): busy"},
      {Json::array(), "Feishu would not open an event connection (code -1): request failed"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.answer.dump());
    auto r = feishu_event_endpoint(c.answer);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
  }
  // Whole positive seconds are held between 10 and 600, so 5 becomes 10 and 900 becomes 600. Zero,
  // a negative number, a fraction and a string give no interval at all, rather than the nearest
  // bound.
  EXPECT_EQ(feishu_ping_interval(Json{{"PingInterval", 5}}), 10s);
  EXPECT_EQ(feishu_ping_interval(Json{{"PingInterval", 900}}), 600s);
  EXPECT_EQ(feishu_ping_interval(Json{{"PingInterval", 0}}), std::nullopt);
  EXPECT_EQ(feishu_ping_interval(Json{{"PingInterval", -5}}), std::nullopt);
  EXPECT_EQ(feishu_ping_interval(Json{{"PingInterval", 30.5}}), std::nullopt);
  EXPECT_EQ(feishu_ping_interval(Json{{"PingInterval", "30"}}), std::nullopt);
}

// One binary frame ready for the peer to send. The extra headers follow "type", and tests use them
// to number the parts of a split message. Taking extra by value is what allows the headers to be
// moved out of it.
std::string data_frame(std::string payload, std::vector<std::pair<std::string, std::string>> extra = {}) {
  FeishuFrame frame;
  frame.seq_id = 1;
  frame.service = 7;
  frame.method = 1;
  frame.headers = {{"type", "event"}};
  for (auto& h : extra) frame.headers.push_back(std::move(h));
  frame.payload = std::move(payload);
  return std::string(test::GatewayPeer::kBinary) + feishu_encode_frame(frame);
}

// Each test calls serve() first and run_session() second: serve() fills in the port and the socket
// address that the session relies on. The object serve() returns must be kept until the session is
// over, since it is the server.
class FeishuSession : public test_support::ChannelFixture {
 protected:
  // Feishu over HTTPS and wss:// with a test authority: the token, the bot's identity, the
  // event endpoint (asked for in English) naming the socket, and replies.
  std::unique_ptr<test::GatewayPeer> serve(std::vector<std::string> on_connect,
                                           std::function<std::vector<std::string>(const std::string&)> on_frame) {
    // Two names on one certificate, because the API is called as open.feishu.cn while the socket
    // address says localhost.
    cert = ca.issue({"open.feishu.cn", "localhost"});
    test::GatewayOptions options;
    options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
    // The handler shares the string instead of copying its text: the socket address holds the
    // peer's port, which is known only after the peer has been built with these options. It is
    // written below, before any client connects.
    options.http = [url = ws_url](const test::RawRequest& r) -> std::optional<std::string> {
      if (r.target == "/open-apis/auth/v3/tenant_access_token/internal")
        return R"({"code":0,"tenant_access_token":"t-1","expire":7200})";
      if (r.target == "/open-apis/bot/v3/info") return R"({"code":0,"bot":{"open_id":"ou_bot"}})";
      if (r.target == "/callback/ws/endpoint?locale=en")
        return Json{{"code", 0}, {"data", {{"URL", *url}, {"ClientConfig", {{"PingInterval", 120}}}}}}.dump();
      if (r.target.ends_with("/reply")) return R"({"code":0})";
      return std::nullopt;
    };
    auto peer = std::make_unique<test::GatewayPeer>(std::move(on_connect), std::move(on_frame), options);
    *ws_url = peer->url_for("localhost", "/ws?device_id=d&service_id=7");
    // The last colon is the one before the port, as nothing after it in the address holds another,
    // and stoi stops at the slash: "localhost:4567/ws" gives 4567.
    port = std::stoi(ws_url->substr(ws_url->rfind(':') + 1));
    return peer;
  }
  Result<void> run_session() {
    ChannelConnection c = connection("feishu", R"({"appId":"cli_1"})");
    RunnerContext context{.channels = &state, .runtime = &runtime, .provider = "feishu", .connection_id = c.id, .generation = 1};
    TransportPass pass{.state = state, .context = context, .connection = c,
                       .settings = ChannelSettings{"feishu", c.config, {{"appSecret", "s3"}}}};
    FeishuSessionSeams seams;
    // Calls to open.feishu.cn are led to the local peer's port. The socket is opened separately
    // and so is given the authority on its own.
    seams.http = test::options_for_hosts(ca, {"open.feishu.cn"}, port);
    seams.websocket_trust_pem = ca.cert_pem();
    return test_support::run_on(runtime, run_feishu_with(pass, seams));
  }
  // Whether a frame from the client is an acknowledgement (a data frame).
  static bool acknowledges(const std::string& frame) {
    // Pings reach the same handler, and the method tells them apart. Bytes that do not decode
    // count as no acknowledgement.
    auto decoded = feishu_decode_frame(frame);
    return decoded && decoded->method == 1;
  }

  test::TestCa ca;
  test::TestCertificate cert;
  // Shared with the HTTP handler made in serve(), and overwritten each time serve() runs.
  std::shared_ptr<std::string> ws_url = std::make_shared<std::string>();
  int port = 0;
};

// Only a close frame is Feishu closing the connection; a line that just ends is a drop.
TEST_F(FeishuSession, AConnectionEndedWithoutACloseFrameDropped) {
  const struct {
    std::string ending, text;
  } cases[] = {{std::string(test::GatewayPeer::kEnd), "Feishu event connection dropped."},
               {std::string(test::GatewayPeer::kClose), "Feishu closed the event connection."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // It ends once the client has acknowledged a message, so the end meets the reading loop.
    auto served = serve({data_frame(event("p2p", "hello").dump())}, [&c](const std::string& frame) {
      return acknowledges(frame) ? std::vector<std::string>{c.ending} : std::vector<std::string>{};
    });
    // Returns only when the session has ended, and an ended connection is reported as an error in
    // both cases.
    auto ended = run_session();
    ASSERT_FALSE(ended.ok());
    EXPECT_EQ(ended.error().message, c.text);
  }
}

TEST_F(FeishuSession, FramesAreAcknowledgedAndMessagesAnsweredInOrder) {
  Json m1 = event("p2p", "first");
  Json m2 = event("p2p", "caf\u00e9 time");
  m2["event"]["message"]["message_id"] = "om_2";
  const std::string m2_text = m2.dump();
  // dump() leaves the character as raw UTF-8, so the search finds its two bytes, and adding 1 puts
  // the cut after the first. The middle and last parts are then each broken UTF-8 on their own,
  // and must be joined as bytes before they are read as JSON.
  const std::size_t cut = m2_text.find("\xc3\xa9") + 1;  // between the two bytes of "é"
  const std::string part_a = m2_text.substr(0, 10), part_b = m2_text.substr(10, cut - 10), part_c = m2_text.substr(cut);
  // The last part comes first, so the parts have to be ordered by seq, which counts from 0. The
  // first message comes twice under the same message_id.
  std::vector<std::string> on_connect{
      data_frame(m1.dump()),
      data_frame(m1.dump()),
      data_frame(part_c, {{"sum", "3"}, {"seq", "2"}, {"message_id", "split"}}),
      data_frame(part_a, {{"sum", "3"}, {"seq", "0"}, {"message_id", "split"}}),
      data_frame(part_b, {{"sum", "3"}, {"seq", "1"}, {"message_id", "split"}}),
  };
  auto acks = std::make_shared<std::atomic<int>>(0);
  auto served = serve(on_connect, [acks](const std::string& frame) -> std::vector<std::string> {
    // Three is the full count: one for each delivery of the first message and one when the split
    // message is complete. Closing any earlier could cut off an acknowledgement. The && keeps
    // pings out of the count.
    if (acknowledges(frame) && ++*acks == 3) return {std::string(test::GatewayPeer::kClose)};
    return {};
  });
  const test::GatewayPeer& peer = *served;

  allow("ou_user", "guest");
  auto ended = run_session();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.error().message, "Feishu closed the event connection.");

  const auto received = peer.received();
  // At least one ping and three acknowledgements.
  ASSERT_GE(received.size(), 4u);
  // The 7 is the service_id from the query of the socket address.
  EXPECT_EQ(received[0], feishu_encode_frame(feishu_ping_frame(7))) << "the first tick pings at once";
  int seen_acks = 0;
  for (const auto& frame : received) {
    auto decoded = feishu_decode_frame(frame);
    ASSERT_TRUE(decoded);
    // Further pings may lie between the acknowledgements, so they are passed over instead of being
    // expected at fixed places.
    if (decoded->method != 1) continue;
    ++seen_acks;
    EXPECT_EQ(decoded->payload, R"({"code":200})");
    EXPECT_TRUE(decoded->header("biz_rt"));
  }
  EXPECT_EQ(seen_acks, 3) << "both deliveries of the first message and the whole second one";
  // Turns and replies may still be running after the session has returned, so both counts are
  // waited for.
  ASSERT_TRUE(test::eventually([&] { return turns_seen().size() == 2; }, 10s)) << turns_seen().size();
  ASSERT_TRUE(test::eventually([&] {
    std::size_t replies = 0;
    for (const auto& r : peer.http_requests()) replies += r.target.ends_with("/reply");
    return replies == 2;
  }, 10s));
  std::vector<std::string> targets;
  for (const auto& r : peer.http_requests())
    if (r.target.ends_with("/reply")) {
      targets.push_back(r.target);
      EXPECT_EQ(r.body, R"({"msg_type":"text","content":"{\"text\":\"Hello from Quon.\"}"})");
    }
  // Checks three things at once: replies go out in the order of the messages, each names the
  // message it answers, and the repeated one got a single reply.
  EXPECT_EQ(targets, (std::vector<std::string>{"/open-apis/im/v1/messages/om_1/reply", "/open-apis/im/v1/messages/om_2/reply"}));
  EXPECT_EQ(turns_seen()[1].text, "caf\u00e9 time") << "the cut character is whole again";
}

// Forty messages while the first one's turn still runs: each data frame is acknowledged as it
// comes, however many turns wait for the worker.
TEST_F(FeishuSession, EveryFrameIsAcknowledgedWhileTurnsWait) {
  allow("ou_user", "guest");
  constexpr int kMessages = 40;
  std::vector<std::string> frames;
  for (int i = 1; i <= kMessages; ++i) {
    Json m = event("p2p", fmt::format("message {}", i));
    // Each message needs its own id. With the shared "om_1" all but the first would count as
    // repeats and start no turn.
    m["event"]["message"]["message_id"] = fmt::format("om_{}", i);
    frames.push_back(data_frame(m.dump()));
  }
  auto acks = std::make_shared<std::atomic<int>>(0);
  auto peer = serve(frames, [acks](const std::string& frame) -> std::vector<std::string> {
    // The peer closes only at the fortieth acknowledgement, so a session that waited for turns
    // before acknowledging would not reach this close while the first turn is held.
    if (acknowledges(frame) && ++*acks == kMessages) return {std::string(test::GatewayPeer::kClose)};
    return {};
  });
  const auto run = run_holding_turns([this] { return run_session(); }, [&] { return acks->load() == kMessages; });
  ASSERT_TRUE(run.ended && !run.ended->ok());
  EXPECT_EQ(run.ended->error().message, "Feishu closed the event connection.");
  // The check this test exists for: the count reached forty before the held turn was let go, and
  // not merely by the end.
  EXPECT_TRUE(run.done_while_held) << acks->load() << " frames acknowledged while the first turn ran";
  // Messages already acknowledged still get their turns after the connection is closed.
  EXPECT_TRUE(test::eventually([&] { return turns_seen().size() == std::size_t{kMessages}; }, 30s))
      << turns_seen().size();
}

}  // namespace
}  // namespace qv::channels
