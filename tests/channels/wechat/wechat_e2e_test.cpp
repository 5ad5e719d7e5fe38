// A WeChat Official Account through the real quonvelli binary: the connection is checked on
// save against a loopback WeChat API, listens on the real inbound server, takes a signed
// plain-mode callback, and its replies go out through the customer-service API with the
// outbox row gone once WeChat took them; a retried push runs no second turn.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_chat_home.h"

namespace qv {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kToken = "e2e-callback-token";

std::string signature(std::vector<std::string> parts) {
  std::sort(parts.begin(), parts.end());
  std::string joined;
  for (const auto& p : parts) joined += p;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string message_xml(std::string_view msg_id, std::string_view text) {
  return fmt::format(
      "<xml><ToUserName><![CDATA[gh_e2e]]></ToUserName><FromUserName><![CDATA[o-follower]]></FromUserName>"
      "<CreateTime>{}</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[{}]]></Content>"
      "<MsgId>{}</MsgId></xml>",
      std::time(nullptr), text, msg_id);
}

// What the loopback WeChat API was sent as customer-service texts, in order.
class WechatApi {
 public:
  WechatApi()
      : server_([this](const test::RawRequest& r) {
          if (r.target == "/cgi-bin/stable_token")
            return test::RawReply::text(200, R"({"access_token":"e2e-access-token","expires_in":7200})");
          if (r.target.starts_with("/cgi-bin/message/custom/send?access_token=e2e-access-token")) {
            std::lock_guard lock(mu_);
            sent_.push_back(r.body);
            return test::RawReply::text(200, R"({"errcode":0,"errmsg":"ok"})");
          }
          return test::RawReply::text(404, R"({"errcode":-1})");
        }) {}
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  std::string url() const { return server_.url(""); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  test::RawHttpServer server_;
};

std::int64_t outbox_rows(const test::ProgramHome& home) {
  test::ScopedEnv appdata("APPDATA", home.data().string());
  test::ScopedEnv local("LOCALAPPDATA", home.local().string());
  auto db = channels::ChannelsStore().open();
  if (!db) return -1;
  auto st = db->prepare("SELECT COUNT(*) FROM channel_outbox");
  if (!st || !*st->step()) return -1;
  return st->int64(0);
}

TEST(WechatEndToEnd, AFollowersCallbackIsAnsweredThroughTheCustomerServiceApi) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello from quon."); });
  WechatApi wechat;
  test::ProgramHome home;
  ASSERT_TRUE(test::seed_loopback_companion(home, model.base_url()));
  const int port = test::free_loopback_port();
  {
    test::ScopedEnv appdata("APPDATA", home.data().string());
    test::ScopedEnv local("LOCALAPPDATA", home.local().string());
    auto db = channels::ChannelsStore().open();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)", std::to_string(port)));
  }
  test::RunningProgram program(home, {"QUONVELLI_WECHAT_URL=" + wechat.url()});
  ASSERT_TRUE(program.started());
  auto settings = program.connect("settings");
  ASSERT_TRUE(settings);
  ASSERT_TRUE(test::store_gateway_key(*settings));

  Json draft{{"provider", "wechat"},
             {"name", "Official Account"},
             {"companionId", "quon"},
             {"enabled", true},
             {"config", {{"public_url", "https://oa.example"}, {"app_id", "wxe2e0123456789ab"}}},
             {"secrets", {{"app_secret", "e2e-app-secret"}, {"token", std::string(kToken)}}}};
  const Json refused = settings->call("channel_save", {{"draft", [&] {
                                                          Json d = draft;
                                                          d["config"]["app_id"] = "oa-1";
                                                          return d;
                                                        }()}});
  EXPECT_EQ(refused.value("error", Json()), "Enter the App ID as shown under Basic configuration (it starts with wx).");
  const Json saved = settings->call("channel_save", {{"draft", draft}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  const std::string id = saved["ok"]["id"];
  const std::string endpoint = test::wait_for_channel_endpoint(*settings, id);
  ASSERT_TRUE(endpoint.starts_with("https://oa.example/hooks/" + id + "/")) << endpoint;
  const std::string local = fmt::format("http://127.0.0.1:{}{}", port, endpoint.substr(std::string("https://oa.example").size()));

  AsyncRuntime runtime{1, 1};
  http::HttpClient client(runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}});
  int nonce = 0;
  auto push = [&](const std::string& method, std::string body, std::string extra = "") {
    const std::string ts = std::to_string(std::time(nullptr));
    const std::string n = std::to_string(++nonce);
    http::HttpRequest request{.method = method,
                              .url = fmt::format("{}?signature={}&timestamp={}&nonce={}{}", local,
                                                 signature({std::string(kToken), ts, n}), ts, n, extra)};
    request.headers = {{"Content-Type", "text/xml"}};
    request.body = std::move(body);
    request.total_timeout = 30s;
    auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    EXPECT_TRUE(answer.ok());
    return answer ? std::pair{answer->status, answer->body} : std::pair{0, std::string()};
  };

  // WeChat's URL check, then a stranger's first message: it gets the pairing code.
  EXPECT_EQ(push("GET", "", "&echostr=e2e-echo"), (std::pair{200, std::string("e2e-echo")}));
  EXPECT_EQ(push("POST", message_xml("9001", "hi there")), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wechat.sent().size() == 1; }, 30s)) << wechat.sent().size();
  const Json pairing = Json::parse(wechat.sent()[0]);
  EXPECT_EQ(pairing["touser"], "o-follower");
  EXPECT_EQ(pairing["msgtype"], "text");
  const Json pairings = settings->call("channel_pairings");
  ASSERT_EQ(pairings["ok"].size(), 1u) << pairings.dump();
  const std::string code = pairings["ok"][0]["code"];
  EXPECT_NE(pairing["text"]["content"].get<std::string>().find(code), std::string::npos) << pairing.dump();
  ASSERT_TRUE(settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));

  // Approved, the follower reaches the companion; the reply is stored, sent, and settled.
  EXPECT_EQ(push("POST", message_xml("9002", "what's new?")), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wechat.sent().size() == 2; }, 60s)) << wechat.sent().size();
  EXPECT_EQ(wechat.sent()[1], R"({"touser":"o-follower","msgtype":"text","text":{"content":"Hello from quon."}})");
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(home) == 0; }, 10s)) << "the row goes once WeChat took it";
  // WeChat's retry of the same message (another nonce) is answered but runs no turn.
  EXPECT_EQ(push("POST", message_xml("9002", "what's new?")), (std::pair{200, std::string("success")}));
  EXPECT_EQ(push("POST", message_xml("9003", "and now?")), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wechat.sent().size() >= 3; }, 60s));
  EXPECT_EQ(wechat.sent().size(), 3u);
  const std::size_t model_calls = model.requests().size();
  EXPECT_GE(model_calls, 2u);
  // A forged callback is refused at the door.
  const std::string ts = std::to_string(std::time(nullptr));
  http::HttpRequest forged{.method = "POST", .url = fmt::format("{}?signature={}&timestamp={}&nonce=x", local, std::string(40, '0'), ts)};
  forged.body = message_xml("9004", "forged");
  auto refused_push = asio::co_spawn(runtime.executor(), client.send(std::move(forged)), asio::use_future).get();
  ASSERT_TRUE(refused_push.ok());
  EXPECT_EQ(refused_push->status, 403);
  EXPECT_EQ(refused_push->body, "Invalid signature");
  runtime.shutdown(5s);
  EXPECT_EQ(program.stop(), 0);
}

}  // namespace
}  // namespace qv
