// A QQ bot and a Yuanbao bot through the real quonvelli binary, pointed at loopback platforms
// with QUONVELLI_QQ_URL and QUONVELLI_YUANBAO_URL / QUONVELLI_YUANBAO_WS_URL: each connection is
// checked on save (a wrong Yuanbao secret fails its signed sign-in), then keeps its gateway or
// bot connection and answers its owner. The QQ gateway answers Hello with Identify, a close
// that keeps the gateway session is followed by Resume, and one that ends it by Identify; the
// Yuanbao connection binds with its token and its reply is confirmed over the socket. A Yuanbao
// reply the platform refuses waits for its retry, and its chat's later replies behind it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <fstream>
#include <sstream>

#include "app/channels/store.h"
#include "app/core/json.h"
#include "tests/support/fake_provider.h"
#include "tests/support/gateway_home.h"
#include "tests/support/program_child.h"
#include "tests/support/qq_peer.h"
#include "tests/support/running_program.h"
#include "tests/support/saved_channel.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/yuanbao_peer.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

std::string program_log(const test::ProgramHome& home) {
  std::ifstream in(home.log());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A minute from now in RFC 3339, so the message is dated after the connection's start.
std::string soon() {
  const std::time_t t = std::time(nullptr) + 60;
  std::tm parts{};
  ::gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

// Saves the draft disabled (the check runs), lets the `owners` in, then switches it on.
std::string save_and_enable(test::WsClient& settings, const test::ProgramHome& home, Json draft,
                            const std::vector<std::string>& owners) {
  draft["enabled"] = false;
  const Json saved = settings.call("channel_save", {{"draft", draft}});
  EXPECT_TRUE(saved.contains("ok")) << saved.dump();
  if (!saved.contains("ok")) return {};
  const std::string id = saved["ok"]["id"];
  for (const auto& owner : owners) test::allow_owner(home, id, owner);
  draft["id"] = id;
  draft["enabled"] = true;
  const Json enabled = settings.call("channel_save", {{"draft", draft}});
  EXPECT_TRUE(enabled.contains("ok")) << enabled.dump();
  return id;
}

bool connected(test::WsClient& settings, const std::string& id) {
  for (const auto& c : settings.call("channel_list").value("ok", Json::array()))
    if (c["id"] == id && test::channel_status_is(c, "Connected")) return true;
  return false;
}

TEST(QqYuanbaoEndToEnd, BothBotsAreCheckedOnSaveStayConnectedAndAnswerTheirOwner) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello from Quon."); });
  test::TestCa ca;
  test::TempDir dir;
  const std::string ca_file = (dir.path() / "ca.pem").string();
  std::ofstream(ca_file) << ca.cert_pem();

  // QQ: the first connection identifies and is answered; once the reply is in, a close that
  // keeps the gateway session (4008), then one that ends it (4900).
  auto replied = std::make_shared<std::atomic<bool>>(false);
  const std::string close = std::string(test::GatewayPeer::kCloseWith);
  const Json message = test::QqPeer::c2c_message("c-1", "u-ana", " Hi Quon ", soon());
  test::QqPeer qq(ca, [replied, close, message](std::size_t connection, const Json& frame) -> std::vector<std::string> {
    const int op = frame.value("op", -1);
    if (connection == 1 && op == 2)
      return {test::QqPeer::dispatch("READY", 1, {{"session_id", "S-e2e"}}),
              test::QqPeer::dispatch("C2C_MESSAGE_CREATE", 2, message)};
    if (connection == 1 && op == 1 && replied->load()) return {close + "4008"};
    if (connection == 2 && op == 6) return {test::QqPeer::dispatch("RESUMED", 3, Json::object())};
    if (connection == 2 && op == 1) return {close + "4900"};
    if (connection == 3 && op == 2) return {test::QqPeer::dispatch("READY", 1, {{"session_id", "S-2"}})};
    return {};
  }, 1000);
  // Yuanbao: the owner writes as soon as the bot is bound.
  test::YuanbaoPeer yuanbao({}, [](std::size_t n) {
    if (n != 1) return std::vector<std::string>{};
    return std::vector<std::string>{test::YuanbaoPeer::push(
        "inbound_message", "f-1",
        test::YuanbaoPeer::text_body("u-bo", "Bo", "yb-1", static_cast<std::uint64_t>(std::time(nullptr)) + 60, "Hi Quon"), true)};
  });

  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home, {"QUONVELLI_QQ_URL=" + qq.api_url(), "QUONVELLI_YUANBAO_URL=" + yuanbao.api_url(),
                                      "QUONVELLI_YUANBAO_WS_URL=" + yuanbao.socket_url(), "SSL_CERT_FILE=" + ca_file});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  Json yb_draft{{"provider", "yuanbao"}, {"name", "Yuanbao bot"}, {"companionId", "quon"}, {"enabled", false},
                {"config", {{"appId", "yb-app"}}}, {"secrets", {{"appSecret", "wrong-secret"}}}};
  const Json refused = settings->call("channel_save", {{"draft", yb_draft}});
  EXPECT_EQ(refused.value("error", Json()), "Yuanbao rejected this App ID or App Secret (code 40001: signature mismatch).")
      << refused.dump();
  EXPECT_EQ(yuanbao.refused_signatures(), 1u);
  yb_draft["secrets"]["appSecret"] = "yb-secret";

  const Json qq_draft{{"provider", "qqbot"}, {"name", "QQ bot"}, {"companionId", "quon"}, {"enabled", false},
                      {"config", {{"appId", "1024"}}}, {"secrets", {{"appSecret", "qq-secret"}}}};
  const std::string qq_id = save_and_enable(*settings, home, qq_draft, {"u-ana"});
  const std::string yb_id = save_and_enable(*settings, home, yb_draft, {"u-bo"});
  ASSERT_FALSE(qq_id.empty() || yb_id.empty());
  EXPECT_TRUE(test::eventually([&] { return connected(*settings, qq_id) && connected(*settings, yb_id); }, 30s))
      << settings->call("channel_list").dump() << program_log(home);

  // QQ's answer goes out over the bot API as a reply to the message.
  ASSERT_TRUE(qq.wait_until([&] { return !qq.messages().empty(); }, 60s)) << program_log(home);
  replied->store(true);
  const auto sent = qq.messages().front();
  EXPECT_EQ(sent.path, "/v2/users/u-ana/messages");
  EXPECT_EQ(sent.raw, R"({"content":"Hello from Quon.","msg_type":0,"msg_id":"c-1","msg_seq":1})");
  EXPECT_TRUE(sent.authorization.starts_with("QQBot qq-token-")) << sent.authorization;

  // Yuanbao's answer goes out over the bound socket and is confirmed there.
  ASSERT_TRUE(yuanbao.wait_until([&] { return !yuanbao.replies().empty(); }, 60s)) << program_log(home);
  const auto reply = yuanbao.replies().front();
  EXPECT_EQ(reply.command, "send_c2c_message");
  EXPECT_EQ(reply.target, "u-bo");
  EXPECT_EQ(reply.text, "Hello from Quon.");

  // 4008 keeps the gateway session, so the next connection resumes; 4900 ends it.
  ASSERT_TRUE(qq.wait_until([&] { return qq.opening_ops().size() >= 3; }, 90s)) << program_log(home);
  EXPECT_EQ(qq.opening_ops(), (std::vector<int>{2, 6, 2}));
  for (const auto& f : qq.frames())
    if (f.value("op", -1) == 6) {
      EXPECT_EQ(f["d"]["session_id"], "S-e2e");
      EXPECT_EQ(f["d"]["seq"], 2);
    }
  const std::string log = program_log(home);
  EXPECT_NE(log.find("QQ gateway closed with code 4008"), std::string::npos) << log;
  EXPECT_NE(log.find("QQ resumed for app 1024"), std::string::npos) << log;
  EXPECT_NE(log.find("Yuanbao connected as bot bot-77"), std::string::npos) << log;
  EXPECT_EQ(program.stop(), 0);
}


// Yuanbao refuses every reply to Bo until the test lets them through: his answer waits and is
// tried again, the listing counts what waits, Cy is answered meanwhile, and Bo's next answer
// waits behind his first; let through, both go once, in their order.
TEST(QqYuanbaoEndToEnd, ARefusedYuanbaoReplyWaitsAndHoldsOnlyItsOwnChat) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest& request) {
    if (request.body.find("\"tools\"") == std::string::npos) return test::FakeProvider::chat_completion("-");
    if (request.body.find("second question") != std::string::npos)
      return test::FakeProvider::chat_completion("Answer two.");
    if (request.body.find("Cy here") != std::string::npos) return test::FakeProvider::chat_completion("Answer Cy.");
    return test::FakeProvider::chat_completion("Answer one.");
  });
  const std::uint64_t dated = static_cast<std::uint64_t>(std::time(nullptr)) + 60;
  const auto message = [dated](std::string from, std::string id, std::string text) {
    return test::YuanbaoPeer::push("inbound_message", "f-" + id,
                                   test::YuanbaoPeer::text_body(from, from, id, dated, text), true);
  };
  auto refusing = std::make_shared<std::atomic<bool>>(true);
  auto refused = std::make_shared<std::atomic<int>>(0);
  test::YuanbaoPeer::Options options;
  options.on_reply = [refusing, refused, message](const test::YuanbaoPeer::Reply& reply) {
    test::YuanbaoPeer::ReplyTurn turn;
    if (reply.target != "u-bo" || !refusing->load()) return turn;
    turn.refuse = true;
    // Bo writes again once his first answer was tried a second time.
    if (++*refused == 2) turn.then.push_back(message("u-bo", "yb-3", "second question"));
    return turn;
  };
  test::YuanbaoPeer yuanbao(options, [message](std::size_t n) {
    if (n != 1) return std::vector<std::string>{};
    return std::vector<std::string>{message("u-bo", "yb-1", "Hi Quon"), message("u-cy", "yb-2", "Cy here")};
  });
  test::ProgramHome home;
  test::point_quon_at_gateway(home, model.base_url());
  test::RunningProgram program(home, {"QUONVELLI_YUANBAO_URL=" + yuanbao.api_url(),
                                      "QUONVELLI_YUANBAO_WS_URL=" + yuanbao.socket_url()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));
  const Json draft{{"provider", "yuanbao"}, {"name", "Yuanbao bot"}, {"companionId", "quon"}, {"enabled", false},
                   {"config", {{"appId", "yb-app"}}}, {"secrets", {{"appSecret", "yb-secret"}}}};
  const std::string id = save_and_enable(*settings, home, draft, {"u-bo", "u-cy"});
  ASSERT_FALSE(id.empty());

  const auto status = [&] {
    for (const auto& c : settings->call("channel_list").value("ok", Json::array()))
      if (c["id"] == id) return c.value("status", "");
    return std::string();
  };
  const auto shows = [&](std::string_view note) { return status().find(note) != std::string::npos; };
  const auto texts_to = [&](std::string_view target) {
    std::vector<std::string> out;
    for (const auto& r : yuanbao.replies())
      if (r.target == target) out.push_back(r.text);
    return out;
  };
  ASSERT_TRUE(test::eventually([&] { return shows(" \u00b7 1 reply waiting to be sent"); }, 60s))
      << status() << program_log(home);
  EXPECT_TRUE(test::eventually([&] { return texts_to("u-cy") == std::vector<std::string>{"Answer Cy."}; }, 30s))
      << program_log(home);
  ASSERT_TRUE(test::eventually([&] { return shows(" \u00b7 2 replies waiting to be sent"); }, 60s))
      << status() << program_log(home);
  // Only the first answer was tried while it is refused.
  const auto tried = texts_to("u-bo");
  EXPECT_GE(tried.size(), 2u);
  EXPECT_EQ(std::count(tried.begin(), tried.end(), "Answer one."), static_cast<std::ptrdiff_t>(tried.size()));
  EXPECT_NE(program_log(home).find("Yuanbao reply still waiting to be sent: Yuanbao refused the reply (code 50001"),
            std::string::npos)
      << program_log(home);

  refusing->store(false);
  ASSERT_TRUE(test::eventually([&] { return !shows("waiting to be sent"); }, 90s)) << status();
  auto went = texts_to("u-bo");
  went.erase(went.begin(), went.begin() + *refused);
  EXPECT_EQ(went, (std::vector<std::string>{"Answer one.", "Answer two."}));
  EXPECT_EQ(texts_to("u-cy").size(), 1u);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
