// A WeCom AI bot through the real quonvelli binary, in a private network where WeCom's
// long-connection host answers under its own name: saved from Settings (the save signs in on
// the socket and leaves), signed in again by the runner, and answering a message callback on
// the callback's own request id.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "app/core/json.h"
#include "tests/channels/fixed_host_e2e.h"
#include "tests/support/channel_peers.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

class WecomEndToEnd : public test::FixedHostEndToEnd {};

TEST_F(WecomEndToEnd, ASavedBotAnswersACallbackOnItsRequestId) {
  const std::vector<std::string> hosts = {"openws.work.weixin.qq.com"};
  const auto cert = ca.issue(hosts);
  test::Gate gate;
  std::atomic<int> subscriptions{0};
  test::GatewayOptions options;
  options.tls = test::RawTls{cert.cert_pem, cert.key_pem};
  test::GatewayPeer socket(
      {},
      [&](const std::string& text) -> std::vector<std::string> {
        const Json frame = parse_json_or_discarded(text);
        const std::string cmd = frame.value("cmd", "");
        const std::string req_id = frame.value("headers", Json::object()).value("req_id", "");
        const Json answer = {{"headers", {{"req_id", req_id}}}, {"errcode", 0}, {"errmsg", "ok"}};
        if (cmd != "aibot_subscribe") return {answer.dump()};
        const Json body = frame.value("body", Json::object());
        if (body.value("bot_id", "") != "aibtest1" || body.value("secret", "") != "wecom-secret")
          return {Json{{"headers", answer["headers"]}, {"errcode", 40001}, {"errmsg", "invalid secret"}}.dump()};
        // The save's sign-in is answered at once; the runner's gets the message once its
        // sender is allowed.
        if (++subscriptions == 1) return {answer.dump()};
        gate.wait();
        const Json callback = {{"cmd", "aibot_msg_callback"},
                               {"headers", {{"req_id", "cb-1"}}},
                               {"body",
                                {{"msgid", "m-1"},
                                 {"aibotid", "aibtest1"},
                                 {"chattype", "single"},
                                 {"from", {{"userid", "ana"}}},
                                 {"msgtype", "text"},
                                 {"text", {{"content", " Hello   Quon "}}}}}};
        return {answer.dump(), callback.dump()};
      },
      options);
  start_at(hosts, socket.port());

  const Json draft = {{"provider", "wecom"},
                      {"name", "WeCom bot"},
                      {"companionId", "quon"},
                      {"enabled", true},
                      {"config", {{"botId", "aibtest1"}}},
                      {"secrets", {{"secret", "wecom-secret"}}}};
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

}  // namespace
}  // namespace qv
