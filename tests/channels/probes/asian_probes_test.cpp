// The checks of the Asian platforms against their real host names, served from loopback over
// TLS with a test authority (WeCom's long connection from a loopback WebSocket peer, zca as a
// script): what each sends, and how each answer becomes a pass or the sentence the person reads.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/common/digest.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/probes/asian_probes.h"
#include "app/channels/qqbot/qqbot.h"
#include "app/channels/registries.h"
#include "app/channels/settings_check.h"
#include "app/channels/zalo_personal/zca.h"
#include "app/core/json.h"
#include "tests/support/channel_peers.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::channels {
using namespace qqbot;
using namespace zalo_personal;
namespace {

using namespace std::chrono_literals;

// Success becomes the empty string and a failure becomes its message, so one EXPECT_EQ covers
// both: an expected value of "" in the tables below means the check must pass.
std::string outcome(const Result<void>& r) { return r ? std::string() : r.error().message; }

// The content type says JSON even when the body is "<html>" or "oops", so those rows test how a
// check handles a body that does not parse, not how it reads the header.
test::RawReply json_reply(int status, std::string body) {
  return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

// The host a request was sent to (its Host header without a port).
std::string host_of(const test::RawRequest& request) {
  // When there is no colon, find() returns npos and substr() keeps the whole string. A missing
  // header gives an empty host, which fails the comparison instead of throwing.
  std::string host = request.header("Host").value_or("");
  return host.substr(0, host.find(':'));
}

ChannelSettings settings_of(std::string provider, OrderedJson config, std::map<std::string, std::string> secrets) {
  return ChannelSettings{std::move(provider), std::move(config), std::move(secrets)};
}

// Each test gets a fresh fixture, so tokens cached by one test cannot reach another. Within one
// test the cache lives on from table row to table row, and a row that expects a token request
// therefore needs an id no earlier row got a token for. Call serve() or unreachable() before
// run(), because they fill in the options that run() hands to the check.
class AsianProbes : public ::testing::Test {
 protected:
  // A destructor's body runs before the members are destroyed, so the runtime is shut down while
  // the server, the options and the token cache that a coroutine may refer to still exist.
  ~AsianProbes() override { runtime.shutdown(5s); }

  // The services at `hosts`, every request answered by `handler`.
  void serve(const std::vector<std::string>& hosts, test::RawHandler handler) {
    // Server and options belong together: the options lead the real host names to this very
    // server. Replacing both for each table row also starts a new request log, so a row can count
    // its own requests from zero.
    auto served = test::serve_hosts(ca, hosts, std::move(handler));
    server = std::move(served.server);
    options = std::move(served.options);
  }
  // Every answer is `status` and `body`.
  void serve(const std::string& host, int status, std::string body) {
    // Status and body are captured by value because the handler stays in the server after this
    // call has returned.
    serve(std::vector<std::string>{host}, [status, body](const test::RawRequest&) { return json_reply(status, body); });
  }
  // Nothing listens where `host` leads.
  void unreachable(const std::string& host) {
    // Dropping the server makes requests() return an empty list instead of the log of the previous
    // row.
    server.reset();
    options = test::options_for_hosts(ca, {host}, 1);
  }
  // Accepts either a function pointer or a lambda. A function pointer carries no default
  // arguments, so a check with further parameters has to be wrapped in a lambda that supplies
  // them.
  template <class Check>
  std::string run(Check check, ChannelSettings settings) {
    // The choice has to be made at compile time: for any given check one of the two calls may have
    // the wrong number of arguments, and the discarded branch of a template is not instantiated.
    if constexpr (std::is_invocable_v<Check, ChannelSettings, AccessTokenCache&, http::HttpClientOptions>)
      return run_task(check(std::move(settings), tokens, options));
    else
      return run_task(check(std::move(settings), options));
  }
  // The coroutine runs on the runtime's executor while the test thread blocks in get(), so the
  // test reads on only after the check has finished. An exception that escapes the coroutine is
  // rethrown by get() and fails the test.
  std::string run_task(Task<Result<void>> task) {
    return outcome(asio::co_spawn(runtime.executor(), std::move(task), asio::use_future).get());
  }
  // The server is null before the first serve() and after unreachable().
  std::vector<test::RawRequest> requests() const { return server ? server->requests() : std::vector<test::RawRequest>{}; }

  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  // The time the token cache sees. It starts at the real time and then stands still until a test
  // adds to it, so expiry can be tested to the second without sleeping.
  AccessTokenCache::Clock::time_point now = AccessTokenCache::Clock::now();
  // The lambda reads `now` through `this` on each call, so a later `now += ...` takes effect at
  // once. `now` is declared first and is thus initialized before the cache can ask for the time.
  AccessTokenCache tokens{[this] { return now; }};
  AsyncRuntime runtime{1, 1};
};

// Registration must succeed once before the lookups mean anything, hence ASSERT for the first call
// and EXPECT for the names, which reports each missing provider by name.
TEST_F(AsianProbes, EveryAsianProviderHasItsCheckRegistered) {
  ChannelsState state;
  ASSERT_TRUE(add_asian_probes(state));
  // Similar names are separate keys with different settings: wechat takes app_id and app_secret
  // while weixin takes a base_url, and wecom takes botId while wecom-callback takes corp_id and
  // agent_id.
  for (const char* provider : {"wechat", "weixin", "wecom", "wecom-callback", "feishu", "dingtalk", "qqbot", "yuanbao",
                               "line", "zalo", "zalo-personal", "zalo-clawbot"})
    EXPECT_TRUE(state.probes.find(provider)) << provider;
  EXPECT_FALSE(add_asian_probes(state)) << "a second registration is refused";
}

// The rows that reach the network each use their own app_id. If "wx1a2b" were used twice, the
// token cached by the first row would answer the second and no request would be sent.
TEST_F(AsianProbes, WechatReadsItsSettingsThenAsksForAStableToken) {
  // 42 characters plus one make the 43 the check asks for. The row that uses it adds a blank on
  // either side and still passes, so the key is trimmed before it is measured.
  const std::string key43 = std::string(42, 'A') + "E";
  // The answer's errcode decides the sentence, even under HTTP 200. The body "[]" is valid JSON
  // without an errcode and is reported as -1, whereas "<html>" does not parse and gets the invalid
  // JSON sentence. The two bad keys differ in kind: one is a character short, the other has 43
  // characters but ends in "-", which is outside the standard base64 alphabet.
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    int status;
    // The body "{}" doubles as a marker: such a row must be refused on its settings, before any
    // request. A new row that expects a request must not use "{}" as its answer.
    std::string body, expected;
  } cases[] = {
      {{{"app_id", "wx1a2b"}}, {{"app_secret", "s1"}, {"token", "t"}}, 200,
       R"({"access_token":"AT1","expires_in":7200})", ""},
      {{{"app_id", "wx1a2c"}}, {{"app_secret", "s1"}, {"token", "t"}, {"aes_key", " " + key43 + " "}}, 200,
       R"({"access_token":"AT2"})", ""},
      {{{"app_id", "wx1a2d"}}, {{"app_secret", "s1"}, {"token", "t"}}, 200, R"({"errcode":40013,"errmsg":"invalid appid"})",
       "WeChat rejected this App ID or App secret."},
      {{{"app_id", "wx1a2e"}}, {{"app_secret", "s1"}, {"token", "t"}}, 200, R"({"errcode":61004})",
       "WeChat refused this computer's IP address. Add it to the IP whitelist under Basic configuration."},
      {{{"app_id", "wx1a2f"}}, {{"app_secret", "s1"}, {"token", "t"}}, 200, R"({"errcode":-1000})",
       "WeChat refused the token request (errcode -1000)."},
      {{{"app_id", "wx1a30"}}, {{"app_secret", "s1"}, {"token", "t"}}, 500, "[]", "WeChat refused the token request (errcode -1)."},
      {{{"app_id", "wx1a31"}}, {{"app_secret", "s1"}, {"token", "t"}}, 502, "<html>", "WeChat returned invalid JSON."},
      {OrderedJson::object(), {{"app_secret", "s1"}, {"token", "t"}}, 200, "{}", "Enter the App ID."},
      {{{"app_id", "gh_1234"}}, {{"app_secret", "s1"}, {"token", "t"}}, 200, "{}",
       "Enter the App ID as shown under Basic configuration (it starts with wx)."},
      {{{"app_id", "wx12 34"}}, {{"app_secret", "s1"}, {"token", "t"}}, 200, "{}",
       "Enter the App ID as shown under Basic configuration (it starts with wx)."},
      {{{"app_id", "wx1234"}}, {{"token", "t"}}, 200, "{}", "Enter the App secret."},
      {{{"app_id", "wx1234"}}, {{"app_secret", "s1"}, {"token", "  "}}, 200, "{}", "Enter the Token."},
      {{{"app_id", "wx1234"}}, {{"app_secret", "s1"}, {"token", "t"}, {"aes_key", std::string(42, 'A')}}, 200, "{}",
       "The EncodingAESKey must be the 43 characters the console generated."},
      {{{"app_id", "wx1234"}}, {{"app_secret", "s1"}, {"token", "t"}, {"aes_key", std::string(42, 'A') + "-"}}, 200, "{}",
       "The EncodingAESKey must be the 43 characters the console generated."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump() + " " + tc.body);
    // The server is started for the refused rows too, so a request sent by mistake would show up
    // in the log.
    serve("api.weixin.qq.com", tc.status, tc.body);
    EXPECT_EQ(run(&check_wechat_settings, settings_of("wechat", tc.config, tc.secrets)), tc.expected);
    const auto sent = requests();
    if (tc.body == "{}") {
      EXPECT_TRUE(sent.empty()) << "a settings refusal sends nothing";
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/cgi-bin/stable_token");
    // The body is compared as text, which pins the order of the keys as well as their values.
    // Reading app_id from a const object requires the key to exist; the row without one has
    // already left the loop through `continue`.
    EXPECT_EQ(sent[0].body, R"({"grant_type":"client_credential","appid":")" + tc.config["app_id"].get<std::string>() +
                                R"(","secret":"s1","force_refresh":false})");
  }
  // The id is new here, so no token cached in the loop can hide the missing server.
  unreachable("api.weixin.qq.com");
  EXPECT_EQ(run(&check_wechat_settings, settings_of("wechat", {{"app_id", "wx77"}}, {{"app_secret", "s"}, {"token", "t"}})),
            "Could not reach WeChat.");
}

// serve() is called once in this test, so requests() counts up over all the checks below instead
// of starting again.
TEST_F(AsianProbes, AWechatTokenFetchedOnSaveStaysCachedForItsSecret) {
  serve("api.weixin.qq.com", 200, R"({"access_token":"AT","expires_in":7200})");
  // The App ID stays the same and just the secret changes, which shows that the secret is part of
  // what a cached token is stored under.
  const auto with_secret = [](std::string secret) {
    return settings_of("wechat", {{"app_id", "wxcache1"}}, {{"app_secret", secret}, {"token", "t"}});
  };
  EXPECT_EQ(run(&check_wechat_settings, with_secret("first")), "");
  EXPECT_EQ(run(&check_wechat_settings, with_secret("first")), "");
  EXPECT_EQ(requests().size(), 1u) << "the second check reuses the cached token";
  EXPECT_EQ(run(&check_wechat_settings, with_secret("second")), "");
  EXPECT_EQ(requests().size(), 2u) << "a changed secret fetches a new token";
  // The clock has not moved since "second" was fetched with a lifetime of 7200 s, so 7200 - 7139
  // leaves 61 s.
  now += 7139s;
  EXPECT_EQ(run(&check_wechat_settings, with_secret("second")), "");
  EXPECT_EQ(requests().size(), 2u) << "61 s left: still used";
  // Now 7200 - 7140 leaves exactly 60 s, and the token counts as used up. The boundary itself
  // belongs to the expired side: more than 60 s must remain for a token to be reused.
  now += 1s;
  EXPECT_EQ(run(&check_wechat_settings, with_secret("second")), "");
  EXPECT_EQ(requests().size(), 3u) << "60 s left: a new token";
}

// A host under the reserved .invalid domain cannot resolve, yet it passes, so success here says
// nothing more than that the address has an acceptable form.
TEST_F(AsianProbes, WeixinOnlyChecksTheBaseAddressAndNeverTouchesTheNetwork) {
  const struct {
    OrderedJson config;
    std::string expected;
  } cases[] = {
      {OrderedJson::object(), ""},
      {{{"base_url", "   "}}, ""},
      {{{"base_url", "https://unreachable.invalid///"}}, ""},
      {{{"base_url", "http://127.0.0.1:1"}}, ""},
      {{{"base_url", "https://"}}, "Enter the API base URL starting with https://, or leave it empty for Tencent's default."},
      {{{"base_url", "http:///"}}, "Enter the API base URL starting with https://, or leave it empty for Tencent's default."},
      {{{"base_url", "ftp://example.com"}}, "Enter the API base URL starting with https://, or leave it empty for Tencent's default."},
      {{{"base_url", "ilinkai.weixin.qq.com"}}, "Enter the API base URL starting with https://, or leave it empty for Tencent's default."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    EXPECT_EQ(run_task(check_weixin_settings(settings_of("weixin", tc.config, {}))), tc.expected);
  }
}

// A WeCom long-connection peer: answers the subscription with `answer` under its request id.
std::function<std::vector<std::string>(const std::string&)> subscription_answer(std::string answer) {
  // The answer is captured by value because the returned function outlives this call and is used
  // for each frame the peer receives.
  return [answer](const std::string& frame) -> std::vector<std::string> {
    const Json sent = parse_json_or_discarded(frame);
    // An empty list sends nothing back. The is_object() test must come first, since value() throws
    // on JSON that is not an object, including a discarded parse.
    if (!sent.is_object() || sent.value("cmd", "") != "aibot_subscribe") return {};
    Json reply = parse_json_or_discarded(answer);
    // The request id is made up by the client for each subscription, so the reply cannot be a
    // fixed text: the id has to be copied from the frame that was just received.
    reply["headers"] = {{"req_id", sent["headers"]["req_id"]}};
    // A frame with a foreign request id and an error code goes out first. A check that took the
    // first frame for its answer would report a rejection, so the passing case proves that replies
    // are matched by req_id.
    return {R"({"cmd":"ping","headers":{"req_id":"other"},"errcode":40001})", reply.dump()};
  };
}

TEST_F(AsianProbes, WecomSubscribesOnTheLongConnectionAndClosesItPolitely) {
  const auto wecom = [](std::string bot) {
    return settings_of("wecom", {{"botId", bot}}, {{"secret", "bot-secret"}});
  };
  {
    // The peer lives in its own block, so it is gone before the next case opens another one.
    test::GatewayPeer peer({}, subscription_answer(R"({"errcode":0,"errmsg":"ok"})"));
    EXPECT_EQ(run_task(check_wecom_settings(wecom("aib-1_x"), peer.url("/"))), "");
    const auto frames = peer.received();
    ASSERT_FALSE(frames.empty());
    // Parsed with the order of keys kept, so that begin() below is the first field as it was sent.
    const OrderedJson subscribe = parse_ordered_json_or_discarded(frames[0]);
    EXPECT_EQ(subscribe["cmd"], "aibot_subscribe");
    // regex_match has to match the whole string: the prefix and exactly 16 lowercase hex digits,
    // with nothing after them.
    EXPECT_TRUE(std::regex_match(subscribe["headers"]["req_id"].get<std::string>(), std::regex("aibot_subscribe_[0-9a-f]{16}")));
    ASSERT_EQ(subscribe["body"].size(), 3u);
    EXPECT_EQ(subscribe["body"].begin().key(), "bot_id");
    EXPECT_EQ(subscribe["body"]["bot_id"], "aib-1_x");
    EXPECT_EQ(subscribe["body"]["secret"], "bot-secret");
    EXPECT_TRUE(std::regex_match(subscribe["body"]["device_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
    EXPECT_TRUE(peer.wait_for_client_closes(1)) << "the check ends the connection with a close frame";
  }
  const struct {
    std::string answer, expected;
  } refusals[] = {
      {R"({"errcode":45009,"errmsg":"  busy  "})", "WeCom could not subscribe right now (busy, code 45009)."},
      {R"({"errcode":-1})", "WeCom could not subscribe right now (request failed, code -1)."},
      {R"({"errcode":40058,"errmsg":"invalid secret"})", "WeCom rejected this Bot ID or Secret. (invalid secret, code 40058)"},
  };
  for (const auto& tc : refusals) {
    SCOPED_TRACE(tc.answer);
    test::GatewayPeer peer({}, subscription_answer(tc.answer));
    EXPECT_EQ(run_task(check_wecom_settings(wecom("aib2"), peer.url("/"))), tc.expected);
  }
  {
    // This peer answers the first frame by closing, which must give a different sentence from a
    // peer that cannot be reached and from one that stays silent.
    test::GatewayPeer closing({}, [](const std::string&) { return std::vector<std::string>{std::string(test::GatewayPeer::kClose)}; });
    EXPECT_EQ(run_task(check_wecom_settings(wecom("aib3"), closing.url("/"))), "WeCom closed the long connection during sign-in.");
  }
  {
    test::GatewayPeer mute({}, [](const std::string&) { return std::vector<std::string>{}; });
    // The 300 ms limit replaces the default, so the silent peer costs the test a fraction of a
    // second.
    EXPECT_EQ(run_task(check_wecom_settings(wecom("aib4"), mute.url("/"), 300ms)), "WeCom did not answer the subscription.");
  }
  // Nothing answers at this address. The three settings refusals after it use the same one, and
  // getting their own sentences instead of this one shows that the settings are examined before
  // the connection is tried.
  EXPECT_EQ(run_task(check_wecom_settings(wecom("aib5"), "ws://127.0.0.1:1/")), "Could not open the WeCom long connection.");
  EXPECT_EQ(run_task(check_wecom_settings(settings_of("wecom", OrderedJson::object(), {{"secret", "s"}}), "ws://127.0.0.1:1/")),
            "Enter the Bot ID.");
  EXPECT_EQ(run_task(check_wecom_settings(settings_of("wecom", {{"botId", "a b"}}, {{"secret", "s"}}), "ws://127.0.0.1:1/")),
            "Enter only the Bot ID.");
  EXPECT_EQ(run_task(check_wecom_settings(settings_of("wecom", {{"botId", "ab"}}, {}), "ws://127.0.0.1:1/")), "Enter the Secret.");
}

TEST_F(AsianProbes, WecomCallbackNeedsItsCryptoSettingsThenTheAppsToken) {
  const std::string key43 = std::string(43, 'b');
  // The space and the plus sign in the secret are there to force percent-encoding in the query
  // string, where they must appear as %20 and %2B.
  const std::map<std::string, std::string> all{{"secret", "se cret+"}, {"token", "tok"}, {"aes_key", key43}};
  // Builds the secrets for one row from the complete set: a value replaces the entry, and an empty
  // value removes it, so {"token", ""} means that the token was never entered.
  const auto with = [&](std::map<std::string, std::string> changed) {
    auto secrets = all;
    for (auto& [k, v] : changed) {
      if (v.empty()) secrets.erase(k);
      else secrets[k] = v;
    }
    return secrets;
  };
  const OrderedJson app{{"corp_id", "ww12ab"}, {"agent_id", 1000002}};
  // An agent_id may be a number or digits in a string; "seven" is refused. The row with errcode 0
  // but no access_token still fails and is reported as -1, so a success code alone is not enough.
  // The rows that send a request each have a corp_id of their own, which keeps the token cache out
  // of the way.
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    // Status 0 marks a row that must be refused before any request; its body is not used.
    int status;
    std::string body, expected;
  } cases[] = {
      {app, all, 200, R"({"errcode":0,"errmsg":"ok","access_token":"AT","expires_in":7200})", ""},
      {{{"corp_id", "ww12ac"}, {"agent_id", "1000002"}}, all, 200, R"({"errcode":40013,"errmsg":"invalid corpid"})",
       "WeCom rejected this Corp ID or App secret."},
      {{{"corp_id", "ww12ad"}, {"agent_id", 7}}, all, 200, R"({"errcode":0,"errmsg":"ok"})",
       "WeCom refused the token request (errcode -1)."},
      {{{"corp_id", "ww12ae"}, {"agent_id", 7}}, all, 200, R"({"errcode":60020})",
       "WeCom refused this computer's IP address. Add it to the app's trusted IPs (Developer API → Trusted IP)."},
      {{{"corp_id", "ww12af"}, {"agent_id", 7}}, all, 200, "nope", "WeCom returned invalid JSON."},
      {{{"agent_id", 7}}, all, 0, "", "Enter the Corp ID."},
      {{{"corp_id", "ww-12"}, {"agent_id", 7}}, all, 0, "",
       "Enter the Corp ID as shown under Enterprise information (letters and digits only)."},
      {{{"corp_id", "ww12"}, {"agent_id", "seven"}}, all, 0, "", "Enter the Agent ID of the self-built app."},
      {app, with({{"secret", ""}}), 0, "", "Enter the App secret."},
      {app, with({{"token", ""}}), 0, "", "Enter the Token."},
      {app, with({{"aes_key", ""}}), 0, "", "Enter the EncodingAESKey."},
      {app, with({{"aes_key", std::string(44, 'b')}}), 0, "", "The EncodingAESKey must be the 43 characters the console generated."},
  };
  for (const auto& tc : cases) {
    // The expected sentence is part of the trace because several refusals share the same config
    // and differ in their secrets.
    SCOPED_TRACE(tc.config.dump() + " " + tc.expected);
    serve("qyapi.weixin.qq.com", tc.status, tc.body);
    EXPECT_EQ(run(&check_wecom_callback_settings, settings_of("wecom-callback", tc.config, tc.secrets)), tc.expected);
    const auto sent = requests();
    if (tc.status == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    // The rows that get this far all use the unchanged secrets, so the encoded secret can be
    // written out. The row without a corp_id has already been skipped.
    EXPECT_EQ(sent[0].target, "/cgi-bin/gettoken?corpid=" + tc.config["corp_id"].get<std::string>() + "&corpsecret=se%20cret%2B");
  }
  unreachable("qyapi.weixin.qq.com");
  EXPECT_EQ(run(&check_wecom_callback_settings, settings_of("wecom-callback", {{"corp_id", "wwgone"}, {"agent_id", 1}}, all)),
            "Could not reach WeCom.");
}

// Two steps with two styles of failure: a refused token is reported in its own sentence, while a
// failure of the bot call is put behind "accepted the app, but its bot is not available", so the
// person does not go looking for a wrong secret.
TEST_F(AsianProbes, FeishuWrapsOnlyTheBotStepAfterAnAcceptedToken) {
  // Code 10014 and a plain HTTP 400 count as rejected credentials; 99991400 and HTTP 503 mean that
  // no token was issued. "cli_a2" gets a token with 30 s to live and must still use it for the bot
  // call, since exactly two requests are expected. "cli_a8" answers code 0 with an empty bot
  // object, which counts as having no bot.
  const struct {
    std::string app_id;
    bool lark;
    int token_status;
    std::string token_body;
    // Zero means that the check must stop after the token step and never ask for the bot.
    int bot_status;
    std::string bot_body, expected;
  } cases[] = {
      {"cli_a1", false, 200, R"({"code":0,"msg":"ok","tenant_access_token":"t-1","expire":7200})", 200,
       R"({"code":0,"bot":{"open_id":"ou_1"}})", ""},
      {"cli_a2", true, 200, R"({"code":0,"tenant_access_token":"t-2","expire":30})", 200,
       R"({"code":0,"bot":{"open_id":"ou_2"}})", ""},
      {"cli_a3", false, 200, R"({"code":10014,"msg":"app secret invalid"})", 0, "",
       "Feishu rejected this App ID or App Secret. (app secret invalid)"},
      {"cli_a4", false, 400, R"({"msg":"bad"})", 0, "", "Feishu rejected this App ID or App Secret. (bad)"},
      {"cli_a5", false, 200, R"({"code":99991400,"msg":"rate limited"})", 0, "",
       "Feishu did not issue an access token (rate limited)."},
      {"cli_a6", false, 503, R"({"code":5000})", 0, "", "Feishu did not issue an access token (request failed)."},
      {"cli_a7", false, 200, "oops", 0, "", "Feishu returned invalid JSON."},
      {"cli_a8", false, 200, R"({"code":0,"tenant_access_token":"t-8"})", 200, R"({"code":0,"bot":{}})",
       "Feishu accepted the app, but its bot is not available: Feishu did not return the app's bot. Turn on the Bot "
       "capability and publish a version of the app."},
      {"cli_a9", false, 200, R"({"code":0,"tenant_access_token":"t-9"})", 400, R"({"code":19001,"msg":"no bot"})",
       "Feishu accepted the app, but its bot is not available: Feishu refused the request (HTTP 400, code 19001): no bot"},
      {"cli_aa", false, 200, R"({"code":0,"tenant_access_token":"t-a"})", 502, "gateway",
       "Feishu accepted the app, but its bot is not available: Feishu refused the request (HTTP 502, code -1): request failed"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.app_id);
    const std::string host = tc.lark ? "open.larksuite.com" : "open.feishu.cn";
    // Both steps go to the same host, so the path decides which of the row's two answers is given.
    serve(std::vector<std::string>{host}, [&tc](const test::RawRequest& request) {
      if (request.target == "/open-apis/auth/v3/tenant_access_token/internal") return json_reply(tc.token_status, tc.token_body);
      return json_reply(tc.bot_status, tc.bot_body);
    });
    // The switch is given as text, and "Yes" with a capital must turn it on. Its effect shows in
    // the host the token request was sent to.
    OrderedJson config{{"appId", tc.app_id}, {"lark", tc.lark ? "Yes" : "no"}};
    EXPECT_EQ(run(&check_feishu_settings, settings_of("feishu", config, {{"appSecret", "sec"}})), tc.expected);
    const auto sent = requests();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(host_of(sent[0]), host);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].body, R"({"app_id":")" + tc.app_id + R"(","app_secret":"sec"})");
    if (tc.bot_status == 0) {
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].method, "GET");
    EXPECT_EQ(sent[1].target, "/open-apis/bot/v3/info");
    // The tokens issued in this table all start with "t-", so one prefix fits every row that
    // reaches the bot step.
    EXPECT_TRUE(sent[1].header("Authorization")->starts_with("Bearer t-"));
  }
  // These refusals are settled by the settings alone, so their sentences do not depend on the
  // server left over from the loop.
  EXPECT_EQ(run(&check_feishu_settings, settings_of("feishu", {{"appId", "cli a"}}, {{"appSecret", "s"}})),
            "Enter only the App ID (it starts with cli_).");
  EXPECT_EQ(run(&check_feishu_settings, settings_of("feishu", OrderedJson::object(), {{"appSecret", "s"}})), "Enter the App ID.");
  EXPECT_EQ(run(&check_feishu_settings, settings_of("feishu", {{"appId", "cli_b"}}, {})), "Enter the App Secret.");
}

// The rejection arrives with HTTP 200 and is recognizable just by its code in the body, so a check
// that looked at the status alone would not retry.
TEST_F(AsianProbes, FeishuRetriesARejectedTokenOnceWithAFreshOne) {
  int bot_calls = 0;
  serve(std::vector<std::string>{"open.feishu.cn"}, [&bot_calls](const test::RawRequest& request) {
    if (request.target == "/open-apis/auth/v3/tenant_access_token/internal")
      return json_reply(200, R"({"code":0,"tenant_access_token":"t-retry"})");
    // The counter is raised before it is compared: the first bot call is refused, and later ones
    // succeed.
    return ++bot_calls == 1 ? json_reply(200, R"({"code":99991663,"msg":"token expired"})")
                            : json_reply(200, R"({"code":0,"bot":{"open_id":"ou"}})");
  });
  EXPECT_EQ(run(&check_feishu_settings, settings_of("feishu", {{"appId", "cli_retry"}}, {{"appSecret", "s"}})), "");
  const auto sent = requests();
  // ASSERT rather than EXPECT, because sent[2] is read next. The third request being a token
  // request shows that the cached token was dropped and not simply sent again.
  ASSERT_EQ(sent.size(), 4u) << "token, rejected call, fresh token, call";
  EXPECT_EQ(sent[2].target, "/open-apis/auth/v3/tenant_access_token/internal");
}

TEST_F(AsianProbes, DingtalkKeepsARejectionInItsOwnWordsAndWrapsEveryOtherStreamFailure) {
  // "ding3" has a message that is a number: it is not turned into text, and errmsg does not step
  // in, so the result is "request failed". "ding5" has no message at all, and there errmsg is
  // used. "ding4" is refused at the stream step with 403, which still counts as wrong credentials
  // and is not wrapped. "ding6" lacks the ticket; "ding7" has one, but its endpoint is not a
  // WebSocket address.
  const struct {
    std::string client_id;
    int token_status;
    std::string token_body;
    // Zero means that no stream request may follow the token request.
    int stream_status;
    std::string stream_body, expected;
  } cases[] = {
      {"ding1", 200, R"({"accessToken":"at1","expireIn":7200})", 200,
       R"({"endpoint":"wss://wss-open-connection.dingtalk.com:443/connect","ticket":"t/1"})", ""},
      {"ding2", 400, R"({"code":"invalidClientId","message":"  no such app "})", 0, "",
       "DingTalk rejected this Client ID or Client Secret. (no such app)"},
      {"ding3", 500, R"({"message":7,"errmsg":"x"})", 0, "", "DingTalk did not issue an access token (HTTP 500): request failed"},
      {"ding4", 200, R"({"accessToken":"at4"})", 403, R"({"message":"Forbidden.AccessDenied"})",
       "DingTalk rejected this Client ID or Client Secret. (Forbidden.AccessDenied)"},
      {"ding5", 200, R"({"accessToken":"at5"})", 500, R"({"errmsg":"stream off"})",
       "DingTalk accepted the app, but Stream mode is not available: DingTalk would not open a Stream connection (HTTP "
       "500): stream off"},
      {"ding6", 200, R"({"accessToken":"at6"})", 200, R"({"endpoint":"wss://gw.example/connect"})",
       "DingTalk accepted the app, but Stream mode is not available: DingTalk did not return a Stream mode ticket."},
      {"ding7", 200, R"({"accessToken":"at7"})", 200, R"({"endpoint":"https://gw.example","ticket":"t"})",
       "DingTalk accepted the app, but Stream mode is not available: DingTalk did not return a Stream mode address."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.client_id);
    serve(std::vector<std::string>{"api.dingtalk.com"}, [&tc](const test::RawRequest& request) {
      if (request.target == "/v1.0/oauth2/accessToken") return json_reply(tc.token_status, tc.token_body);
      return json_reply(tc.stream_status, tc.stream_body);
    });
    EXPECT_EQ(run(&check_dingtalk_settings, settings_of("dingtalk", {{"clientId", tc.client_id}}, {{"clientSecret", "cs"}})),
              tc.expected);
    const auto sent = requests();
    ASSERT_GE(sent.size(), 1u);
    // The same two settings travel under different names: appKey and appSecret in the token
    // request, clientId and clientSecret in the stream request below.
    EXPECT_EQ(sent[0].body, R"({"appKey":")" + tc.client_id + R"(","appSecret":"cs"})");
    if (tc.stream_status == 0) {
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].target, "/v1.0/gateway/connections/open");
    // Compared as text, so the field order, the single callback subscription and the empty localIp
    // are all fixed by this line.
    EXPECT_EQ(sent[1].body, R"({"clientId":")" + tc.client_id +
                                R"(","clientSecret":"cs","subscriptions":[{"type":"CALLBACK","topic":"/v1.0/im/bot/messages/get"}],"ua":"quonvelli","localIp":""})");
  }
  EXPECT_EQ(run(&check_dingtalk_settings, settings_of("dingtalk", {{"clientId", "https://x"}}, {{"clientSecret", "s"}})),
            "Enter only the Client ID (AppKey).");
  EXPECT_EQ(run(&check_dingtalk_settings, settings_of("dingtalk", {{"clientId", "ding"}}, {})), "Enter the Client Secret.");
  unreachable("api.dingtalk.com");
  EXPECT_EQ(run(&check_dingtalk_settings, settings_of("dingtalk", {{"clientId", "ding9"}}, {{"clientSecret", "s"}})),
            "Could not reach DingTalk.");
}

TEST_F(AsianProbes, QqFetchesTheAppTokenThenTheGatewayOfTheChosenApi) {
  // A lifetime given as text, as for "1001", is accepted as well as a number. "1003" is a
  // rejection although its HTTP status is 200. In "1005" both gateway tries get a 401, and the
  // sentence carries the message of the second one.
  const struct {
    std::string app_id;
    bool sandbox;
    int token_status;
    std::string token_body;
    // The gateway's answers in order, the last one repeating. An empty list means that the check
    // must stop at the token.
    std::vector<std::pair<int, std::string>> gateway;
    std::string expected;
  } cases[] = {
      {"1001", false, 200, R"({"access_token":"qa","expires_in":"7200"})", {{200, R"({"url":"wss://api.sgroup.qq.com/websocket"})"}}, ""},
      {"1002", true, 200, R"({"access_token":"qb","expires_in":7200})", {{200, R"({"url":"wss://sandbox.api.sgroup.qq.com/websocket"})"}}, ""},
      {"1003", false, 200, R"({"code":100016,"message":"invalid appid or secret"})", {},
       "QQ rejected this App ID or App Secret. (invalid appid or secret)"},
      {"1004", false, 502, "bad gateway", {}, "QQ did not issue an access token (HTTP 502): request failed"},
      {"1005", false, 200, R"({"access_token":"qe"})", {{401, R"({"message":"token invalid"})"}, {401, R"({"message":"still invalid"})"}},
       "QQ accepted the app, but its gateway is not available: QQ would not hand out its gateway (HTTP 401): still invalid"},
      {"1006", false, 200, R"({"access_token":"qf"})", {{200, R"({"url":"ws://plain"})"}},
       "QQ accepted the app, but its gateway is not available: QQ did not return a gateway address."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.app_id);
    std::size_t gateway_calls = 0;
    // All three hosts are served, whichever the row selects, so a call to the wrong API would be
    // answered, logged and then caught by the host comparison below.
    serve(std::vector<std::string>{"bots.qq.com", "api.sgroup.qq.com", "sandbox.api.sgroup.qq.com"},
          [&](const test::RawRequest& request) {
            if (request.target == "/app/getAppAccessToken") return json_reply(tc.token_status, tc.token_body);
            // With two answers the index runs 0, 1, 1 and so on. With an empty list size() - 1
            // wraps round to the largest value, min() yields 0 and at(0) throws, so an unexpected
            // gateway call does not read past the end.
            const auto& [status, body] = tc.gateway.at(std::min(gateway_calls++, tc.gateway.size() - 1));
            return json_reply(status, body);
          });
    OrderedJson config{{"appId", tc.app_id}, {"sandbox", tc.sandbox}};
    EXPECT_EQ(run(&check_qqbot_settings, settings_of("qqbot", config, {{"appSecret", "qs"}})), tc.expected);
    const auto sent = requests();
    ASSERT_GE(sent.size(), 1u);
    EXPECT_EQ(host_of(sent[0]), "bots.qq.com");
    EXPECT_EQ(sent[0].body, R"({"appId":")" + tc.app_id + R"(","clientSecret":"qs"})");
    if (tc.gateway.empty()) {
      EXPECT_EQ(sent.size(), 1u);
      continue;
    }
    EXPECT_EQ(host_of(sent[1]), tc.sandbox ? "sandbox.api.sgroup.qq.com" : "api.sgroup.qq.com");
    EXPECT_EQ(sent[1].target, "/gateway");
    // The tokens issued in this table begin with "q", so the prefix shows that the app token was
    // sent, under the QQBot scheme.
    EXPECT_TRUE(sent[1].header("Authorization")->starts_with("QQBot q"));
    if (tc.gateway.size() == 2) {
      // The 401 drops the cached token: a new one is asked for before the second try.
      ASSERT_EQ(sent.size(), 4u);
      EXPECT_EQ(sent[2].target, "/app/getAppAccessToken");
    }
  }
  EXPECT_EQ(run(&check_qqbot_settings, settings_of("qqbot", {{"appId", "10a"}}, {{"appSecret", "s"}})), "Enter only the App ID (digits).");
  EXPECT_EQ(run(&check_qqbot_settings, settings_of("qqbot", OrderedJson::object(), {{"appSecret", "s"}})), "Enter the App ID.");
}

TEST(AccessTokens, ARefusedTokenIsForgottenAloneAndTheAdaptersOthersStay) {
  AccessTokenCache tokens;
  const QqBotSettings first{"1001", "s1", "https://api.sgroup.qq.com"}, second{"1002", "s2", "https://api.sgroup.qq.com"};
  // Must give the same key that qqbot_forget_token works out from the settings; otherwise "t1"
  // would still be found after it was forgotten.
  const auto key = [](const QqBotSettings& qq) { return token_cache_key("qqbot", qq.app_id, qq.app_secret); };
  tokens.put("qqbot", key(first), "t1", 3600s);
  tokens.put("qqbot", key(second), "t2", 3600s);
  tokens.put("feishu", "app", "f1", 3600s);
  qqbot_forget_token(tokens, first);
  // With a margin of 0 s and a lifetime of an hour the entry cannot have expired, so an empty
  // result can only mean that it was removed.
  EXPECT_EQ(tokens.find("qqbot", key(first), 0s), std::nullopt);
  EXPECT_EQ(tokens.find("qqbot", key(second), 0s), "t2");
  // Called with just the adapter's name, forget() drops what that adapter still holds, while the
  // entry stored for feishu stays.
  tokens.forget("qqbot");
  EXPECT_EQ(tokens.find("qqbot", key(second), 0s), std::nullopt);
  EXPECT_EQ(tokens.find("feishu", "app", 0s), "f1");
}

TEST(AccessTokens, ATokenAnswersLifetimeIsItsExpiresInAsFarAsTheClockCounts) {
  // The 60 s passed below is the fallback for a lifetime that is missing, negative, fractional,
  // given as text, or asked of something that is not an object. Zero is a valid answer and stays
  // zero.
  const struct {
    const char* answer;
    std::chrono::seconds expected;
  } cases[] = {
      {R"({"expires_in":3599})", 3599s},
      {R"({"expires_in":0})", 0s},
      {R"({})", 60s},
      {R"({"expires_in":-5})", 60s},
      {R"({"expires_in":"3600"})", 60s},
      {R"({"expires_in":12.5})", 60s},
      {R"([])", 60s},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.answer);
    EXPECT_EQ(token_lifetime(Json::parse(tc.answer), 60s), tc.expected);
  }
  // A peer's largest integer must not wrap the expiry into the past: the token stays.
  AccessTokenCache tokens;
  // This is 2^64 - 1, more than signed 64-bit seconds can hold. Adding it to the clock unchecked
  // would overflow, so the lifetime has to be capped on the way.
  tokens.put("msteams", "app", "t", token_lifetime(Json::parse(R"({"expires_in":18446744073709551615})"), 60s));
  // A margin of 300 s is asked for, so the expiry must lie at least that far ahead and not merely
  // in the future.
  EXPECT_EQ(tokens.find("msteams", "app", 300s), "t");
}

TEST_F(AsianProbes, YuanbaoSignsInWithASignatureAndNeverSendsTheSecret) {
  // Code 10099 means busy and is tried again: two busy answers followed by a token pass. Tokens
  // are trimmed, so " tk " counts and "  " is treated as missing. An answer with no code is
  // reported as -1, one with no msg leaves out the part after the colon, and a bare HTTP 401 is a
  // rejection without any code.
  const struct {
    // Given out one per request; the last one repeats for as long as the check keeps asking, so a
    // single busy answer stands for a service that stays busy.
    std::vector<std::pair<int, std::string>> answers;
    std::string expected;
  } cases[] = {
      {{{200, R"({"code":0,"data":{"token":" tk ","bot_id":"b","source":"bot"}})"}}, ""},
      {{{200, R"({"code":10099})"}, {200, R"({"code":10099})"}, {200, R"({"code":0,"data":{"token":"tk"}})"}}, ""},
      {{{200, R"({"code":10099})"}}, "Yuanbao is busy and did not sign the connection; retrying later."},
      {{{200, R"({"code":0,"data":{"token":"  "}})"}}, "Yuanbao did not return a connection token."},
      {{{200, R"({"code":40001,"msg":" bad signature "})"}}, "Yuanbao rejected this App ID or App Secret (code 40001: bad signature)."},
      {{{200, R"({"msg":"who"})"}}, "Yuanbao rejected this App ID or App Secret (code -1: who)."},
      {{{200, R"({"code":7})"}}, "Yuanbao rejected this App ID or App Secret (code 7)."},
      {{{401, "{}"}}, "Yuanbao rejected this App ID or App Secret."},
      {{{500, "{}"}}, "Yuanbao answered the sign-in with HTTP 500."},
      {{{200, "<html>"}}, "Yuanbao returned invalid JSON."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    std::size_t calls = 0;
    serve(std::vector<std::string>{"bot.yuanbao.tencent.com"}, [&](const test::RawRequest&) {
      const auto& [status, body] = tc.answers.at(std::min(calls++, tc.answers.size() - 1));
      return json_reply(status, body);
    });
    // The lambda supplies the third argument, a delay of 0 ms, so the busy rows retry without
    // waiting. It also gives run() a callable that takes just settings and options.
    auto check = [](ChannelSettings s, http::HttpClientOptions o) { return check_yuanbao_settings(std::move(s), std::move(o), 0ms); };
    EXPECT_EQ(run(check, settings_of("yuanbao", {{"appId", "app-1"}}, {{"appSecret", "very-secret"}})), tc.expected);
    const auto sent = requests();
    ASSERT_FALSE(sent.empty());
    if (tc.expected == "Yuanbao is busy and did not sign the connection; retrying later.") {
      // The first try and three more, after which the check gives up.
      EXPECT_EQ(sent.size(), 4u);
    }
    // The last request is examined, so in the busy rows it is a retry that has to be complete and
    // correctly signed.
    const auto& request = sent.back();
    EXPECT_EQ(request.target, "/api/v5/robotLogic/sign-token");
    EXPECT_EQ(request.header("X-AppVersion"), "0.1.1");
    EXPECT_EQ(request.header("X-Bot-Version"), "0.1.1");
    EXPECT_EQ(request.header("X-OperationSystem"), "windows");
    EXPECT_EQ(request.header("X-Instance-Id"), "17");
    EXPECT_EQ(request.body.find("very-secret"), std::string::npos);
    const OrderedJson body = parse_ordered_json_or_discarded(request.body);
    ASSERT_EQ(body.size(), 4u);
    EXPECT_EQ(body.begin().key(), "app_key");
    EXPECT_EQ(body["app_key"], "app-1");
    // Converting to std::string throws if a field is missing or is not text, which fails the test
    // here rather than in a confusing signature comparison.
    const std::string nonce = body["nonce"], stamp = body["timestamp"];
    EXPECT_TRUE(std::regex_match(nonce, std::regex("[0-9a-f]{32}")));
    // The offset is part of the pattern, so the time must be written with +08:00 whatever zone the
    // test machine is in.
    EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\+08:00)"))) << stamp;
    // The signature is recomputed from what was sent: nonce, timestamp, App ID and secret are
    // joined in this order with no separators, and the secret also serves as the HMAC key.
    // Changing the order or the timestamp's format after signing would break the match.
    EXPECT_EQ(body["signature"], hmac_sha256_hex("very-secret", nonce + stamp + "app-1" + "very-secret"));
  }
  EXPECT_EQ(run_task(check_yuanbao_settings(settings_of("yuanbao", OrderedJson::object(), {{"appSecret", "s"}}))),
            "Enter the App ID.");
  EXPECT_EQ(run_task(check_yuanbao_settings(settings_of("yuanbao", {{"appId", "a"}}, {}))), "Enter the App Secret.");
}

TEST_F(AsianProbes, LineNeedsBothSecretsThenTheBotsInfo) {
  // The rows repeat the same access token, and each still expects its own request. An empty userId
  // is treated like a missing one. The 200 letters in the HTTP 500 row check the cut: 160 of them
  // may appear in the sentence. A body that is not JSON gives "request failed".
  const struct {
    std::map<std::string, std::string> secrets;
    // Zero marks the rows with a secret missing, which must be refused before any request.
    int status;
    std::string body, expected;
  } cases[] = {
      {{{"channel_secret", "cs"}, {"access_token", "lat"}}, 200, R"({"userId":"U123","displayName":"Quon"})", ""},
      {{{"channel_secret", "cs"}, {"access_token", "lat"}}, 200, R"({"userId":""})", "LINE did not return the bot account details."},
      {{{"channel_secret", "cs"}, {"access_token", "lat"}}, 401, R"({"message":"Authentication failed"})",
       "LINE rejected this channel access token."},
      {{{"channel_secret", "cs"}, {"access_token", "lat"}}, 429, R"({"message":"x"})",
       "LINE refused the message: the account's monthly message limit or rate limit is reached."},
      {{{"channel_secret", "cs"}, {"access_token", "lat"}}, 500, R"({"message":")" + std::string(200, 'm') + R"("})",
       "LINE answered HTTP 500: " + std::string(160, 'm')},
      {{{"channel_secret", "cs"}, {"access_token", "lat"}}, 503, "down", "LINE answered HTTP 503: request failed"},
      {{{"access_token", "lat"}}, 0, "", "Enter the Channel secret."},
      {{{"channel_secret", "cs"}}, 0, "", "Enter the Channel access token."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.expected);
    serve("api.line.me", tc.status, tc.body);
    EXPECT_EQ(run(&check_line_settings, settings_of("line", OrderedJson::object(), tc.secrets)), tc.expected);
    const auto sent = requests();
    if (tc.status == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].target, "/v2/bot/info");
    EXPECT_EQ(sent[0].header("Authorization"), "Bearer lat");
  }
  unreachable("api.line.me");
  EXPECT_EQ(run(&check_line_settings, settings_of("line", OrderedJson::object(), {{"channel_secret", "c"}, {"access_token", "a"}})),
            "Could not reach LINE.");
}

TEST_F(AsianProbes, ZaloChecksTheTokensShapeThenGetMe) {
  const std::string token = "12345:abc-XYZ";
  // The id may be text or a number. An error_code in the body counts even under HTTP 200, so 403
  // there is a rejected token; without one, the HTTP status is shown, as with 502. A 404 is a
  // rejection even if its body is not JSON. Tokens without a colon get the sentence that explains
  // the format, other malformed ones the sentence about pasting too much, including one with a
  // wide U+3000 space.
  const struct {
    std::string token;
    int status;
    std::string body, expected;
  } cases[] = {
      {token, 200, R"({"ok":true,"result":{"id":"777","account_name":"quon"}})", ""},
      {token, 200, R"({"ok":true,"result":{"id":777}})", ""},
      {token, 200, R"({"ok":true,"result":{}})", "Zalo did not return the bot details."},
      {token, 401, R"({"ok":false})", "Zalo rejected this bot token."},
      {token, 404, "not json", "Zalo rejected this bot token."},
      {token, 200, R"({"ok":false,"error_code":403,"description":"forbidden"})", "Zalo rejected this bot token."},
      {token, 200, R"({"ok":false,"error_code":500,"description":"internal"})", "Zalo getMe failed (500): internal"},
      {token, 502, R"({"ok":false})", "Zalo getMe failed (502): request failed"},
      {token, 500, "<html>", "Zalo returned invalid JSON (HTTP 500)."},
      {"12345", 0, "", "Paste the bot token from the Zalo Bot Platform. It has a numeric id, a colon and a secret."},
      {"ab:cd", 0, "", "Paste only the bot token from the Zalo Bot Platform, not a link or a whole message."},
      {"12:", 0, "", "Paste only the bot token from the Zalo Bot Platform, not a link or a whole message."},
      {"12:ab\u3000cd", 0, "", "Paste only the bot token from the Zalo Bot Platform, not a link or a whole message."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token + " " + tc.body);
    serve("bot-api.zaloplatforms.com", tc.status, tc.body);
    EXPECT_EQ(run(&check_zalo_settings, settings_of("zalo", OrderedJson::object(), {{"token", tc.token}})), tc.expected);
    const auto sent = requests();
    if (tc.status == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "POST");
    // The token goes into the path as it is, with its colon unencoded. The rows that get here all
    // use the outer `token`.
    EXPECT_EQ(sent[0].target, "/bot" + token + "/getMe");
    EXPECT_EQ(sent[0].body, "{}");
  }
  // A token that was never entered gets a sentence of its own, different from the two about its
  // shape.
  EXPECT_EQ(run(&check_zalo_settings, settings_of("zalo", OrderedJson::object(), {})), "Enter the Bot token.");
}

TEST_F(AsianProbes, ZaloClawbotHasOneShapeSentenceThenAsksGetMe) {
  const std::string token = "99:Ab-_9";
  // One sentence serves every malformed token: no colon, letters in the id, a space, an empty
  // secret or a second colon.
  const std::string shape = "Paste only the ClawBot token: a numeric id, a colon and a secret.";
  // Code 401 in the body is a rejection just like HTTP 403, but 408 lets the check pass although
  // ok is false. A 502 without JSON names the status, whereas an error that came as JSON is
  // reported with its description.
  const struct {
    std::string token;
    int status;
    std::string body, expected;
  } cases[] = {
      {token, 200, R"({"ok":true,"result":{"id":"1"}})", ""},
      {token, 403, "{}", "Zalo rejected this ClawBot token."},
      {token, 200, R"({"ok":false,"error_code":401})", "Zalo rejected this ClawBot token."},
      {token, 200, R"({"ok":false,"error_code":408})", ""},
      {token, 200, R"({"ok":false,"error_code":500,"description":"boom"})", "Zalo getMe failed: boom"},
      {token, 502, "bad gateway", "Zalo answered getMe with HTTP 502 and no JSON."},
      {"99", 0, "", shape},
      {"a9:abc", 0, "", shape},
      {"99:ab cd", 0, "", shape},
      {"99:", 0, "", shape},
      {"99:ab:cd", 0, "", shape},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.token + " " + tc.body);
    serve("bot-api.zaloplatforms.com", tc.status, tc.body);
    EXPECT_EQ(run(&check_zalo_clawbot_settings, settings_of("zalo-clawbot", OrderedJson::object(), {{"token", tc.token}})),
              tc.expected);
    const auto sent = requests();
    if (tc.status == 0) {
      EXPECT_TRUE(sent.empty());
      continue;
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].target, "/bot" + token + "/getMe");
  }
  unreachable("bot-api.zaloplatforms.com");
  // Uses the well-formed token, since a malformed one would be refused before the connection is
  // tried.
  EXPECT_EQ(run(&check_zalo_clawbot_settings, settings_of("zalo-clawbot", OrderedJson::object(), {{"token", token}})),
            "Could not reach the Zalo Bot Platform.");
  EXPECT_EQ(run(&check_zalo_clawbot_settings, settings_of("zalo-clawbot", OrderedJson::object(), {})), "Enter the ClawBot token.");
}

TEST_F(AsianProbes, ZaloPersonalAsksZcaForItsLoginStatus) {
  test::TempDir bin;
  // Writes an executable shell script and returns its full path, so the check starts a real
  // process without zca being installed.
  const auto script = [&](std::string name, std::string body) {
    const std::string path = (bin.path() / name).string();
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the script is made executable and started.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0700);
    return path;
  };
  // Logged in for the profile "work" only; anything else is refused the way zca refuses it.
  const std::string zca = script("zca", "[ \"$*\" = '--profile work auth status' ] && { echo logged in; exit 0; }\n"
                                        "echo 'not logged in' >&2; exit 1\n");
  // exec replaces the shell with sleep, so the process the check started is the one that waits and
  // no separate child is left behind it. 30 s is far beyond the 300 ms limit of its row.
  const std::string slow = script("zca-slow", "exec sleep 30\n");
  const std::string missing = (bin.path() / "no-such-zca").string();
  // A program that cannot be started, one that refuses and one that does not finish each lead to a
  // different sentence, so the person knows whether to install, log in or try again.
  const struct {
    OrderedJson config;
    std::chrono::milliseconds limit;
    std::string expected;
  } cases[] = {
      {{{"command", zca}, {"profile", " work "}}, 15s, ""},
      {{{"command", zca}}, 15s, "Not logged in to Zalo. Run zca auth login in a terminal."},
      {{{"command", zca}, {"profile", "home"}}, 15s, "Not logged in to Zalo. Run zca auth login in a terminal."},
      {{{"command", missing}}, 15s,
       "Quonvelli could not start " + missing + ". Install zca-cli from https://www.npmjs.com/package/zca-cli and enter its path."},
      {{{"command", slow}}, 300ms, "zca auth did not answer in time."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.config.dump());
    EXPECT_EQ(run_task(check_zalo_personal_settings(&runtime, settings_of("zalo-personal", tc.config, {}), tc.limit)),
              tc.expected);
  }
}

// Looks at the command line without starting anything: a blank command falls back to "zca", and
// without a profile there are no leading arguments.
TEST_F(AsianProbes, ZcaRunsTheConfiguredProgramWithTheProfileFirst) {
  const ZcaInvocation plain = zca_invocation(settings_of("zalo-personal", {{"command", "  "}}, {}));
  EXPECT_EQ(plain.program, "zca");
  EXPECT_TRUE(plain.leading.empty());
  const ZcaInvocation profiled = zca_invocation(settings_of("zalo-personal", {{"command", "/opt/zca"}, {"profile", "work"}}, {}));
  EXPECT_EQ(profiled.program, "/opt/zca");
  // Option and value are two separate arguments, so a profile name needs no quoting.
  EXPECT_EQ(profiled.leading, (std::vector<std::string>{"--profile", "work"}));
}

}  // namespace
}  // namespace qv::channels
