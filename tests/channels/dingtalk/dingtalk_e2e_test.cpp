// A DingTalk robot through the real quonvelli binary, in a private network where DingTalk's
// Open API, its legacy API and its Stream gateway answer under their own host names: saved
// from Settings (the save takes a token and opens Stream mode), two robot messages from the
// Stream acknowledged, the first answered through its session webhook, and the second,
// whose session webhook names a host that is not DingTalk's, answered through the robot API
// instead: nothing goes to that host.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// The robot message travels as JSON text inside the frame's data member, so it is dumped here and
// has to be parsed a second time by the reader. Both webhooks expire an hour from now, which
// leaves the host as the reason for passing one over.
Json callback(std::string frame_id, std::string message_id, std::string text, std::string webhook) {
  const auto now = test::unix_ms_now();
  const Json message = {{"msgtype", "text"},
                        {"text", {{"content", text}}},
                        {"senderId", "$:LWCP_v1:$ana"},
                        {"senderStaffId", "staff42"},
                        {"senderNick", "Ana"},
                        {"chatbotUserId", "$:LWCP_v1:$bot"},
                        {"conversationType", "1"},
                        {"conversationId", "cid-1"},
                        {"msgId", message_id},
                        {"createAt", now},
                        {"sessionWebhook", webhook},
                        {"sessionWebhookExpiredTime", now + 3'600'000},
                        {"isInAtList", true}};
  return {{"specVersion", "1.0"},
          {"type", "CALLBACK"},
          {"headers", {{"topic", "/v1.0/im/bot/messages/get"}, {"messageId", frame_id}, {"contentType", "application/json"}}},
          {"data", message.dump()}};
}

class DingtalkEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(DingtalkEndToEnd, AForeignSessionWebhookIsPassedOverForTheRobotApi) {
  // The foreign host is served as well, so that a reply sent there by mistake would be answered
  // and logged, and the last check on it could see it.
  const std::vector<std::string> hosts = {"api.dingtalk.com", "oapi.dingtalk.com", "wss-open-connection.dingtalk.com",
                                          "evil.example"};
  const auto cert = ca.issue(hosts);
  test::Gate gate;
  test::CallLog calls;
  test::GatewayOptions options;
  options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  // One handler answers for all hosts and logs each request before choosing a reply. A token is
  // given only for exactly the app key and secret saved below; what no branch names, the session
  // webhook included, gets errcode 0.
  options.http_reply = [&](const test::RawRequest& r) -> std::pair<int, std::string> {
    calls.add(r);
    if (r.target == "/v1.0/oauth2/accessToken")
      return parse_json_or_discarded(r.body) == Json{{"appKey", "dingapp"}, {"appSecret", "ding-secret"}}
                 ? std::pair{200, std::string(R"({"accessToken":"dt-token","expireIn":7200})")}
                 : std::pair{400, std::string(R"({"code":"invalidClientSecret","message":"bad secret"})")};
    if (r.target == "/v1.0/gateway/connections/open")
      return {200, R"({"endpoint":"wss://wss-open-connection.dingtalk.com:443/connect","ticket":"tk 1"})"};
    if (r.target == "/v1.0/robot/oToMessages/batchSend") return {200, R"({"processQueryKey":"q-1"})"};
    return {200, R"({"errcode":0,"errmsg":"ok"})"};
  };
  options.on_open = [&]() -> std::vector<std::string> {
    // Holds both messages back until the save has returned and the gate is opened, so that neither
    // arrives while the connection is still being set up.
    gate.wait();
    return {callback("frame-1", "msg-1", " Hello \n Quon ", "https://oapi.dingtalk.com/robot/sendBySession?session=s1").dump(),
            callback("frame-2", "msg-2", "And again", "https://evil.example/robot/sendBySession?session=s2").dump()};
  };
  test::GatewayPeer stream({}, nullptr, options);
  // Comes after the peer is built, because its port is not known before.
  start_at(hosts, stream.port());

  const Json draft = {{"provider", "dingtalk"},
                      {"name", "DingTalk robot"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"clientId", "dingapp"}}},
                      {"secrets", {{"clientSecret", "ding-secret"}}}};
  ASSERT_FALSE(save_for_owner(draft, "staff42").empty());
  gate.open();

  // Since one peer stands in for all the hosts, the Host header tells which of them a request was
  // meant for. The target is compared by its start, so a query may follow, and "/" matches any
  // path.
  const auto to = [&](std::string_view host, std::string_view target) {
    std::vector<test::RawRequest> found;
    for (const auto& c : calls.all())
      if (c.header("host") == host && c.target.starts_with(target)) found.push_back(c);
    return found;
  };
  // This send is the answer to the second message, so once it is logged the run has come far
  // enough for the checks below.
  ASSERT_TRUE(test::eventually([&] { return !to("api.dingtalk.com", "/v1.0/robot/oToMessages/batchSend").empty(); }, 90s))
      << net->log();
  const auto webhook = to("oapi.dingtalk.com", "/robot/sendBySession?session=s1");
  ASSERT_EQ(webhook.size(), 1u);
  EXPECT_EQ(webhook[0].body, R"({"msgtype":"text","text":{"content":"Hello from Quon."}})");
  EXPECT_FALSE(webhook[0].header("x-acs-dingtalk-access-token")) << "a session webhook takes no token";
  const auto robot = to("api.dingtalk.com", "/v1.0/robot/oToMessages/batchSend").at(0);
  EXPECT_EQ(robot.header("x-acs-dingtalk-access-token"), "dt-token");
  // The direct conversation is addressed by the sender's staff id. The msgParam member is JSON
  // text inside JSON, hence the escaped quotes.
  EXPECT_EQ(robot.body, R"({"robotCode":"dingapp","userIds":["staff42"],"msgKey":"sampleText","msgParam":"{\"content\":\"Hello from Quon.\"}"})");
  EXPECT_TRUE(to("evil.example", "/").empty()) << "a reply went to the foreign session webhook";
  const auto open = to("api.dingtalk.com", "/v1.0/gateway/connections/open");
  ASSERT_FALSE(open.empty());
  EXPECT_EQ(parse_json_or_discarded(open[0].body)["subscriptions"],
            Json::parse(R"([{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}])"));

  // Each frame is acknowledged with its own id.
  std::vector<std::string> acked;
  for (const auto& f : stream.received()) {
    const Json ack = parse_json_or_discarded(f);
    // Only frames with code 200 are taken for acknowledgements; one without a code reads as 0 and
    // is left out.
    if (ack.value("code", 0) == 200) acked.push_back(ack["headers"].value("messageId", ""));
  }
  EXPECT_EQ(acked, (std::vector<std::string>{"frame-1", "frame-2"}));
  // Compared as text, so the order of the members and the data being a string are fixed too.
  EXPECT_EQ(stream.received().at(0),
            R"({"code":200,"headers":{"contentType":"application/json","messageId":"frame-1"},"message":"OK","data":"{\"response\":null}"})");
  const auto prompts = model_prompts();
  // The message was sent as " Hello \n Quon ", so finding "Hello Quon" shows that inner runs of
  // blanks and line ends become one space before the model sees the text.
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Hello Quon") != std::string::npos; }));
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
