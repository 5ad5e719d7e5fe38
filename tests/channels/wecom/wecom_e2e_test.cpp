// A WeCom AI bot through the real quonvelli binary, in a private network where WeCom's
// long-connection host answers under its own name: saved from Settings (the save signs in on
// the socket and leaves), signed in again by the runner, and answering a message callback on
// the callback's own request id. A one-to-one answer WeCom refuses waits for its retry while
// other chats are answered; a group's fails its turn at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

// A message callback of the bot's, one-to-one or in the group `group`.
Json callback(std::string req_id, std::string msgid, std::string user, std::string text, std::string group = {}) {
  Json body = {{"msgid", std::move(msgid)}, {"aibotid", "aibtest1"}, {"chattype", group.empty() ? "single" : "group"},
               {"from", {{"userid", std::move(user)}}}, {"msgtype", "text"}, {"text", {{"content", std::move(text)}}}};
  if (!group.empty()) body["chatid"] = std::move(group);
  return {{"cmd", "aibot_msg_callback"}, {"headers", {{"req_id", std::move(req_id)}}}, {"body", std::move(body)}};
}

// A frame the program sent, with its command and request id.
struct Sent {
  explicit Sent(const std::string& text)
      : frame(parse_json_or_discarded(text)),
        cmd(frame.value("cmd", "")),
        req_id(frame.value("headers", Json::object()).value("req_id", "")) {}
  Json frame;
  std::string cmd;
  std::string req_id;
};

// WeCom's answer to the frame with that request id.
Json answer_to(const std::string& req_id, int errcode = 0, std::string errmsg = "ok") {
  return {{"headers", {{"req_id", req_id}}}, {"errcode", errcode}, {"errmsg", std::move(errmsg)}};
}

// The frames of one kind the program sent, in order.
std::vector<Json> sent_frames(const test::GatewayPeer& socket, std::string_view cmd) {
  std::vector<Json> out;
  for (const auto& f : socket.received())
    if (Json frame = parse_json_or_discarded(f); frame.value("cmd", "") == cmd) out.push_back(std::move(frame));
  return out;
}

class WecomEndToEnd : public test::FixedHostEndToEnd {
 protected:
  const std::vector<std::string> hosts = {"openws.work.weixin.qq.com"};
  const Json draft = {{"provider", "wecom"},
                      {"name", "WeCom bot"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"botId", "aibtest1"}}},
                      {"secrets", {{"secret", "wecom-secret"}}}};
  // The long connection's host under its own name.
  test::GatewayOptions socket_options() {
    const auto cert = ca.issue(hosts);
    test::GatewayOptions options;
    options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
    return options;
  }
};

TEST_F(WecomEndToEnd, ASavedBotAnswersACallbackOnItsRequestId) {
  test::Gate gate;
  std::atomic<int> subscriptions{0};
  test::GatewayPeer socket(
      {},
      [&](const std::string& text) -> std::vector<std::string> {
        const auto [frame, cmd, req_id] = Sent(text);
        const Json answer = answer_to(req_id);
        if (cmd != "aibot_subscribe") return {answer.dump()};
        const Json body = frame.value("body", Json::object());
        if (body.value("bot_id", "") != "aibtest1" || body.value("secret", "") != "wecom-secret")
          return {answer_to(req_id, 40001, "invalid secret").dump()};
        // The save's sign-in is answered at once; the runner's gets the message once its
        // sender is allowed.
        if (++subscriptions == 1) return {answer.dump()};
        gate.wait();
        return {answer.dump(), callback("cb-1", "m-1", "ana", " Hello   Quon ").dump()};
      },
      socket_options());
  start_at(hosts, socket.port());

  const std::string id = test::save_channel(*settings, draft);
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(subscriptions.load(), 1) << "the save signs in once";
  test::allow_owner(home, id, "ana");
  gate.open();

  const auto responded = [&] {
    for (const auto& f : socket.received())
      if (parse_json_or_discarded(f).value("cmd", "") == "aibot_respond_msg") return f;
    return std::string();
  };
  ASSERT_TRUE(test::eventually([&] { return !responded().empty(); }, 60s)) << net->log();
  EXPECT_EQ(responded(),
            R"({"cmd":"aibot_respond_msg","headers":{"req_id":"cb-1"},"body":{"msgtype":"markdown","markdown":{"content":"Hello from Quon."}}})");
  const auto frames = socket.received();
  const Json subscribe = parse_json_or_discarded(frames.at(0));
  EXPECT_EQ(subscribe["cmd"], "aibot_subscribe");
  EXPECT_TRUE(subscribe["headers"]["req_id"].get<std::string>().starts_with("aibot_subscribe_"));
  EXPECT_EQ(subscribe["body"]["device_id"].get<std::string>().size(), 32u);
  const auto prompts = model_prompts();
  EXPECT_TRUE(std::any_of(prompts.begin(), prompts.end(), [](const std::string& p) { return p.find("Hello Quon") != std::string::npos; }));
  EXPECT_TRUE(alive());
}


// WeCom refuses every answer to Ana (on her callback and sent on its own) until the test lets
// it through: her answer waits and is tried again, the listing says one waits, Bo is answered
// meanwhile, and Ana's later message is answered on its own callback at once, ahead of the
// waiting one. A group's answer that its callback refused is given up at once, since WeCom
// takes a group's message only right after a mention: the turn fails, logged and shown.
TEST_F(WecomEndToEnd, ARefusedAnswerWaitsForItsRetryWhileAGroupsIsGivenUp) {
  provider.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    for (const auto& [asked, answer] : std::vector<std::pair<std::string, std::string>>{
             {"second question", "Answer two."}, {"Hi from Bo", "Answer Bo."}, {"hello group", "Answer group."}})
      if (request.body.find(asked) != std::string::npos) return test::FakeProvider::chat_completion(answer);
    return test::FakeProvider::chat_completion("Answer one.");
  });
  test::Gate gate;
  std::atomic<int> subscriptions{0};
  std::atomic<bool> refusing{true};
  std::atomic<int> taken_for_ana{0};
  test::GatewayPeer socket(
      {},
      [&](const std::string& text) -> std::vector<std::string> {
        const auto [frame, cmd, req_id] = Sent(text);
        const Json answer = answer_to(req_id);
        const Json busy = answer_to(req_id, 45009, "api freq out of limit");
        if (cmd == "aibot_subscribe") {
          if (++subscriptions == 1) return {answer.dump()};
          gate.wait();
          return {answer.dump(), callback("cb-1", "m-1", "ana", "Hi Quon").dump(),
                  callback("cb-g", "m-g", "ana", "@Quon hello group", "g-1").dump(),
                  callback("cb-bo", "m-bo", "bo", "Hi from Bo").dump()};
        }
        const bool to_ana = (cmd == "aibot_respond_msg" && (req_id == "cb-1" || req_id == "cb-g")) ||
                            (cmd == "aibot_send_msg" && frame["body"].value("chatid", "") == "ana");
        if (to_ana && refusing) return {busy.dump()};
        if (to_ana) ++taken_for_ana;
        // Once Bo is answered, Ana writes again.
        if (cmd == "aibot_respond_msg" && req_id == "cb-bo")
          return {answer.dump(), callback("cb-2", "m-2", "ana", "second question").dump()};
        return {answer.dump()};
      },
      socket_options());
  start_at(hosts, socket.port());
  const std::string id = save_for_owner(draft, "ana");
  ASSERT_FALSE(id.empty());
  test::allow_owner(home, id, "bo", "Bo");
  gate.open();

  const auto contents = [&](std::string_view cmd) {
    std::vector<std::string> out;
    for (const auto& f : sent_frames(socket, cmd)) out.push_back(f["body"]["markdown"].value("content", ""));
    return out;
  };
  const auto status = [&] {
    for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
      if (c["id"] == id) return c.value("status", "");
    return std::string();
  };
  const auto log = [&] {
    std::ifstream in(home.log());
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  };
  // Ana's later answer went on its callback while her first one waits for its retry.
  ASSERT_TRUE(test::eventually([&] {
    const auto responded = sent_frames(socket, "aibot_respond_msg");
    return std::any_of(responded.begin(), responded.end(),
                       [](const Json& f) { return f["headers"]["req_id"] == "cb-2"; });
  }, 60s)) << log();
  EXPECT_TRUE(test::eventually([&] { return status().find(" \u00b7 1 reply waiting to be sent") != std::string::npos; }, 30s)) << status();
  ASSERT_TRUE(test::eventually([&] { return contents("aibot_send_msg").size() >= 3; }, 60s)) << "no retry: " << log();
  EXPECT_TRUE(status().starts_with("A message failed; see log \u00b7 1 reply waiting to be sent")) << status();
  for (const auto& f : sent_frames(socket, "aibot_send_msg")) {
    EXPECT_EQ(f["body"]["chatid"], "ana") << f.dump();
    EXPECT_EQ(f["body"]["markdown"]["content"], "Answer one.") << f.dump();
  }
  std::vector<std::string> answered;
  for (const auto& f : sent_frames(socket, "aibot_respond_msg"))
    answered.push_back(f["headers"]["req_id"].get<std::string>() + " " + f["body"]["markdown"].value("content", ""));
  EXPECT_EQ(answered, (std::vector<std::string>{"cb-1 Answer one.", "cb-g Answer group.", "cb-bo Answer Bo.",
                                                "cb-2 Answer two."}));
  EXPECT_NE(log().find("WeCom channel turn failed: WeCom refused the message (api freq out of limit, code 45009)."),
            std::string::npos)
      << log();
  EXPECT_NE(log().find("WeCom reply still waiting to be sent: WeCom refused the message (api freq out of limit, code "
                       "45009)."),
            std::string::npos)
      << log();

  // Let through, the waiting answer goes once and nothing waits any more.
  refusing = false;
  ASSERT_TRUE(test::eventually([&] { return status().find("waiting to be sent") == std::string::npos; }, 90s)) << status();
  EXPECT_EQ(taken_for_ana.load(), 1);
  EXPECT_EQ(contents("aibot_send_msg").back(), "Answer one.");
  EXPECT_TRUE(alive());
}

}  // namespace
}  // namespace qv
