// A WeChat Official Account and a WeCom self-built app through the real quonvelli binary: each
// connection is checked on save against a loopback platform API, listens on the real inbound
// server, takes signed (WeChat plain, WeCom encrypted) callbacks, and its replies go out
// through the platform's message API with the outbox row gone once the platform took them; a
// retried push runs no second turn. A reply the platform refuses for a passing reason waits and
// goes again; one it refuses for good is tried once.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/store.h"
#include "app/core/json.h"
#include "app/http/http.h"
#include "tests/support/fake_provider.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/running_program.h"
#include "tests/support/temp_dir.h"
#include "tests/support/web_chat_home.h"
#include "tests/support/wx_seal.h"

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

// A text message from `from` to `to`, with WeCom's `<AgentID>` or other elements in `extra`.
std::string message_xml(std::string_view msg_id, std::string_view text, std::string_view from = "o-follower",
                        std::string_view to = "gh_e2e", std::string_view extra = "") {
  return fmt::format(
      "<xml><ToUserName><![CDATA[{}]]></ToUserName><FromUserName><![CDATA[{}]]></FromUserName>"
      "<CreateTime>{}</CreateTime><MsgType><![CDATA[text]]></MsgType><Content><![CDATA[{}]]></Content>"
      "<MsgId>{}</MsgId>{}</xml>",
      to, from, std::time(nullptr), text, msg_id, extra);
}

// What the loopback platform API was sent as texts, in order: WeChat's stable token and
// customer-service sends, or WeCom's gettoken and app message sends. The first send to a
// recipient named in `refuse_first` is answered with that errcode instead.
class WechatApi {
 public:
  explicit WechatApi(std::map<std::string, std::int64_t> refuse_first = {})
      : refuse_first_(std::move(refuse_first)), server_([this](const test::RawRequest& r) {
          if (r.target == "/cgi-bin/stable_token" || r.target.starts_with("/cgi-bin/gettoken?"))
            return test::RawReply::text(200, R"({"access_token":"e2e-access-token","expires_in":7200})");
          if (r.target.starts_with("/cgi-bin/message/custom/send?access_token=e2e-access-token") ||
              r.target.starts_with("/cgi-bin/message/send?access_token=e2e-access-token")) {
            std::lock_guard lock(mu_);
            const std::string to = Json::parse(r.body, nullptr, false).value("touser", "");
            if (++tries_[to] == 1 && refuse_first_.contains(to))
              return test::RawReply::text(200, fmt::format(R"({{"errcode":{},"errmsg":"refused"}})", refuse_first_[to]));
            sent_.push_back(r.body);
            return test::RawReply::text(200, R"({"errcode":0,"errmsg":"ok"})");
          }
          return test::RawReply::text(404, R"({"errcode":-1})");
        }) {}
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  int tries(const std::string& to) const {
    std::lock_guard lock(mu_);
    auto it = tries_.find(to);
    return it == tries_.end() ? 0 : it->second;
  }
  std::string url() const { return server_.url(""); }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::int64_t> refuse_first_;
  std::map<std::string, int> tries_;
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

constexpr std::string_view kAesKey = "jWmYm7qr5nMoAUwZRjGtBxmz3KA1tkAj3ykkR6q2B2C";

// The Encrypt text WeCom sends for `xml`, sealed for `corp`.
std::string seal(std::string_view xml, std::string_view corp) {
  return test::wx_seal(channels::decode_encoding_aes_key(kAesKey).value(), xml, corp);
}

constexpr std::string_view kCorp = "ww0123456789abcd";

Json wechat_draft(std::string_view public_url) {
  return {{"provider", "wechat"},
          {"name", "Official Account"},
          {"companionId", "quon"},
          {"enabled", true},
          {"config", {{"public_url", public_url}, {"app_id", "wxe2e0123456789ab"}}},
          {"secrets", {{"app_secret", "e2e-app-secret"}, {"token", std::string(kToken)}}}};
}

Json wecom_draft(std::string_view public_url) {
  return {{"provider", "wecom-callback"},
          {"name", "Self-built app"},
          {"companionId", "quon"},
          {"enabled", true},
          {"config", {{"public_url", public_url}, {"corp_id", kCorp}, {"agent_id", "1000002"}}},
          {"secrets", {{"secret", "e2e-app-secret"}, {"token", std::string(kToken)}, {"aes_key", std::string(kAesKey)}}}};
}

// The running program with its inbound server on a port of its own and the platform API at
// `api_env`, and one callback connection of it once `save` saw it listen; `push_*` send the
// platform's signed calls to the connection's loopback address: status and body.
struct CallbackRun {
  test::ProgramHome home;
  const int port = test::free_loopback_port();
  std::unique_ptr<test::RunningProgram> program;
  std::unique_ptr<test::WsClient> settings;
  std::string id;
  std::string local;
  AsyncRuntime runtime{1, 1};
  http::HttpClient client{runtime.executor(), http::HttpClientOptions{.proxy = platform::SystemProxy{}}};
  int nonce = 0;

  bool start(std::string api_env) {
    {
      test::ScopedEnv appdata("APPDATA", home.data().string());
      test::ScopedEnv local_data("LOCALAPPDATA", home.local().string());
      auto db = channels::ChannelsStore().open();
      if (!db || !db->run("INSERT OR REPLACE INTO channel_prefs (key, value) VALUES ('ingress_port', ?1)",
                          std::to_string(port)))
        return false;
    }
    program = std::make_unique<test::RunningProgram>(home, std::vector<std::string>{std::move(api_env)});
    if (!program->started()) return false;
    settings = program->connect("settings");
    return settings != nullptr;
  }

  bool save(const Json& draft) {
    const Json saved = settings->call("channel_save", {{"draft", draft}});
    if (!saved.contains("ok")) {
      ADD_FAILURE() << saved.dump();
      return false;
    }
    id = saved["ok"]["id"];
    const std::string endpoint = test::wait_for_channel_endpoint(*settings, id);
    const std::string public_url = draft["config"]["public_url"];
    if (!endpoint.starts_with(public_url + "/hooks/" + id + "/")) {
      ADD_FAILURE() << endpoint;
      return false;
    }
    local = fmt::format("http://127.0.0.1:{}{}", port, endpoint.substr(public_url.size()));
    return true;
  }

  std::pair<int, std::string> send(http::HttpRequest request) {
    request.total_timeout = 30s;
    auto answer = asio::co_spawn(runtime.executor(), client.send(std::move(request)), asio::use_future).get();
    EXPECT_TRUE(answer.ok());
    return answer ? std::pair{answer->status, answer->body} : std::pair{0, std::string()};
  }

  // WeChat's plain call, signed over the token, timestamp and nonce.
  std::pair<int, std::string> push_wechat(const std::string& method, std::string body, std::string extra = "") {
    const std::string ts = std::to_string(std::time(nullptr));
    const std::string n = std::to_string(++nonce);
    http::HttpRequest request{.method = method,
                              .url = fmt::format("{}?signature={}&timestamp={}&nonce={}{}", local,
                                                 signature({std::string(kToken), ts, n}), ts, n, extra)};
    request.headers = {{"Content-Type", "text/xml"}};
    request.body = std::move(body);
    return send(std::move(request));
  }

  // WeCom's call: the message sealed for the corp, signed over the sealed text too.
  std::pair<int, std::string> push_wecom(std::string_view from, std::string_view msg_id, std::string_view text) {
    const std::string encrypted = seal(message_xml(msg_id, text, from, kCorp, "<AgentID>1000002</AgentID>"), kCorp);
    const std::string ts = std::to_string(std::time(nullptr));
    const std::string n = std::to_string(++nonce);
    http::HttpRequest request{.method = "POST",
                              .url = fmt::format("{}?msg_signature={}&timestamp={}&nonce={}", local,
                                                 signature({std::string(kToken), ts, n, encrypted}), ts, n)};
    request.body = fmt::format("<xml><ToUserName><![CDATA[{}]]></ToUserName><Encrypt><![CDATA[{}]]></Encrypt></xml>",
                               kCorp, encrypted);
    return send(std::move(request));
  }
};

TEST(WechatEndToEnd, AFollowersCallbackIsAnsweredThroughTheCustomerServiceApi) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello from quon."); });
  WechatApi wechat;
  CallbackRun run;
  ASSERT_TRUE(test::seed_loopback_companion(run.home, model.base_url()));
  ASSERT_TRUE(run.start("QUONVELLI_WECHAT_URL=" + wechat.url()));
  ASSERT_TRUE(test::store_gateway_key(*run.settings));

  const Json draft = wechat_draft("https://oa.example");
  const Json refused = run.settings->call("channel_save", {{"draft", [&] {
                                                              Json d = draft;
                                                              d["config"]["app_id"] = "oa-1";
                                                              return d;
                                                            }()}});
  EXPECT_EQ(refused.value("error", Json()), "Enter the App ID as shown under Basic configuration (it starts with wx).");
  ASSERT_TRUE(run.save(draft));
  const auto push = [&](const std::string& method, std::string body, std::string extra = "") {
    return run.push_wechat(method, std::move(body), std::move(extra));
  };

  // WeChat's URL check, then a stranger's first message: it gets the pairing code.
  EXPECT_EQ(push("GET", "", "&echostr=e2e-echo"), (std::pair{200, std::string("e2e-echo")}));
  EXPECT_EQ(push("POST", message_xml("9001", "hi there")), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wechat.sent().size() == 1; }, 30s)) << wechat.sent().size();
  const Json pairing = Json::parse(wechat.sent()[0]);
  EXPECT_EQ(pairing["touser"], "o-follower");
  EXPECT_EQ(pairing["msgtype"], "text");
  const Json pairings = run.settings->call("channel_pairings");
  ASSERT_EQ(pairings["ok"].size(), 1u) << pairings.dump();
  const std::string code = pairings["ok"][0]["code"];
  EXPECT_NE(pairing["text"]["content"].get<std::string>().find(code), std::string::npos) << pairing.dump();
  ASSERT_TRUE(run.settings->call("channel_pairing_decide", {{"code", code}, {"approve", true}}).contains("ok"));

  // Approved, the follower reaches the companion; the reply is stored, sent, and settled.
  EXPECT_EQ(push("POST", message_xml("9002", "what's new?")), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wechat.sent().size() == 2; }, 60s)) << wechat.sent().size();
  EXPECT_EQ(wechat.sent()[1], R"({"touser":"o-follower","msgtype":"text","text":{"content":"Hello from quon."}})");
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 10s)) << "the row goes once WeChat took it";
  // WeChat's retry of the same message (another nonce) is answered but runs no turn.
  EXPECT_EQ(push("POST", message_xml("9002", "what's new?")), (std::pair{200, std::string("success")}));
  EXPECT_EQ(push("POST", message_xml("9003", "and now?")), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wechat.sent().size() >= 3; }, 60s));
  EXPECT_EQ(wechat.sent().size(), 3u);
  const std::size_t model_calls = model.requests().size();
  EXPECT_GE(model_calls, 2u);
  // A forged callback is refused at the door.
  const std::string ts = std::to_string(std::time(nullptr));
  http::HttpRequest forged{.method = "POST",
                           .url = fmt::format("{}?signature={}&timestamp={}&nonce=x", run.local, std::string(40, '0'), ts)};
  forged.body = message_xml("9004", "forged");
  EXPECT_EQ(run.send(std::move(forged)), (std::pair{403, std::string("Invalid signature")}));
  run.runtime.shutdown(5s);
  EXPECT_EQ(run.program->stop(), 0);
}

TEST(WecomCallbackEndToEnd, AMembersEncryptedCallbackIsAnsweredThroughTheAppMessageApi) {
  test::FakeProvider model;
  model.set_handler([](const test::RecordedRequest&) { return test::FakeProvider::chat_completion("Hello from quon."); });
  WechatApi wecom;
  CallbackRun run;
  ASSERT_TRUE(test::seed_loopback_companion(run.home, model.base_url()));
  ASSERT_TRUE(run.start("QUONVELLI_WECOM_URL=" + wecom.url()));
  ASSERT_TRUE(test::store_gateway_key(*run.settings));
  ASSERT_TRUE(run.save(wecom_draft("https://wc.example")));
  EXPECT_EQ(run.push_wecom("zhangsan", "7001", "hi"), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wecom.sent().size() == 1; }, 30s));
  const Json pairing = Json::parse(wecom.sent()[0]);
  EXPECT_EQ(pairing["touser"], "zhangsan");
  EXPECT_EQ(pairing["agentid"], 1000002);
  const Json pairings = run.settings->call("channel_pairings");
  ASSERT_EQ(pairings["ok"].size(), 1u) << pairings.dump();
  ASSERT_TRUE(
      run.settings->call("channel_pairing_decide", {{"code", pairings["ok"][0]["code"]}, {"approve", true}}).contains("ok"));
  EXPECT_EQ(run.push_wecom("zhangsan", "7002", "what's new?"), (std::pair{200, std::string("success")}));
  ASSERT_TRUE(test::eventually([&] { return wecom.sent().size() == 2; }, 60s));
  EXPECT_EQ(wecom.sent()[1],
            R"({"touser":"zhangsan","msgtype":"text","agentid":1000002,"text":{"content":"Hello from quon."},"safe":0})");
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 10s));
  run.runtime.shutdown(5s);
  EXPECT_EQ(run.program->stop(), 0);
}

// WeChat or WeCom answers the reply to a signed callback with an errcode. One that passes (a
// quota, the call rate, the platform busy) leaves the reply waiting, and the next try
// delivers it; one that stands is logged once and its reply dropped. Three strangers' pairing
// answers are the replies, so no model is needed.
struct Refusal {
  const char* follower;
  std::int64_t code;
  bool passes;
};

struct CallbackCase {
  const char* provider;
  const char* label;
  std::vector<Refusal> refusals;
  std::string stands_text;  // the log line's sentence for the refusal that stands
};

void expect_passing_refusals_retried(const CallbackCase& tc) {
  const bool wecom = std::string_view(tc.provider) == "wecom-callback";
  std::map<std::string, std::int64_t> refuse;
  for (const auto& r : tc.refusals) refuse[r.follower] = r.code;
  WechatApi api(refuse);
  CallbackRun run;
  ASSERT_TRUE(run.start(std::string(wecom ? "QUONVELLI_WECOM_URL=" : "QUONVELLI_WECHAT_URL=") + api.url()));
  ASSERT_TRUE(run.save(wecom ? wecom_draft("https://cb.example") : wechat_draft("https://cb.example")));
  int msg = 8000;
  for (const auto& r : tc.refusals) {
    const std::string msg_id = std::to_string(++msg);
    const auto answer = wecom ? run.push_wecom(r.follower, msg_id, "hello")
                              : run.push_wechat("POST", message_xml(msg_id, "hello", r.follower));
    EXPECT_EQ(answer, (std::pair{200, std::string("success")}));
  }
  const auto delivered = [&](const std::string& to) {
    std::size_t n = 0;
    for (const auto& body : api.sent()) n += Json::parse(body).value("touser", "") == to ? 1 : 0;
    return n;
  };
  for (const auto& r : tc.refusals) {
    SCOPED_TRACE(r.follower);
    if (r.passes) {
      EXPECT_TRUE(test::eventually([&] { return delivered(r.follower) == 1; }, 60s)) << run.home.log_text();
    } else {
      EXPECT_TRUE(test::eventually([&] { return api.tries(r.follower) == 1; }, 30s));
    }
  }
  EXPECT_TRUE(test::eventually([&] { return outbox_rows(run.home) == 0; }, 20s)) << "nothing is left waiting";
  const std::string log = run.home.log_text();
  for (const auto& r : tc.refusals) {
    SCOPED_TRACE(r.follower);
    EXPECT_EQ(api.tries(r.follower), r.passes ? 2 : 1);
    const std::string sentence = r.passes ? fmt::format("{} refused the reply (errcode {}).", tc.label, r.code) : tc.stands_text;
    EXPECT_NE(log.find(fmt::format("{} reply failed: {}", tc.label, sentence)), std::string::npos) << log;
  }
  run.runtime.shutdown(5s);
  EXPECT_EQ(run.program->stop(), 0);
}

TEST(CallbackRepliesEndToEnd, AReplyRefusedForAPassingReasonGoesAgainAndOneThatStandsIsDropped) {
  const CallbackCase cases[] = {
      {"wechat", "WeChat",
       {{"o-quota", 45009, true}, {"o-busy", -1, true}, {"o-late", 45015, false}},
       "WeChat only accepts replies within 48 hours of the user's last message."},
      {"wecom-callback", "WeCom",
       {{"rate", 45011, true}, {"concurrent", 45033, true}, {"unknown", 40003, false}},
       "WeCom refused the reply (errcode 40003)."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.provider);
    expect_passing_refusals_retried(tc);
  }
}

}  // namespace
}  // namespace qv
