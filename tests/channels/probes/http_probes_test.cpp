// The settings checks of Mattermost, Matrix, signal-cli, WAHA, BlueBubbles, relay connector,
// ClickClack and Photon connections against loopback servers answering as each service does: what each check
// sends, and how each answer becomes a pass or the sentence the person reads.
#include <gtest/gtest.h>

#include <atomic>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app/async/runtime.h"
#include "app/channels/probes/agent_probes.h"
#include "app/channels/probes/messenger_probes.h"
#include "app/channels/settings_check.h"
#include "tests/support/program_child.h"
#include "tests/support/raw_http_server.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;

ChannelSettings settings_of(std::string provider, OrderedJson config, std::map<std::string, std::string> secrets) {
  return ChannelSettings{std::move(provider), std::move(config), std::move(secrets)};
}

test::RawReply json(int status, std::string body) {
  return test::RawReply::text(status, std::move(body), {{"Content-Type", "application/json"}});
}

// A connection's config, and the address read from it or the sentence refusing it.
struct AddressCase {
  OrderedJson config;
  std::string expected;
};

void expect_addresses(Result<std::string> (*read)(const ChannelSettings&), const std::string& provider,
                      const std::vector<AddressCase>& cases) {
  for (const auto& tc : cases) {
    auto address = read(settings_of(provider, tc.config, {}));
    EXPECT_EQ(address ? *address : address.error().message, tc.expected) << tc.config.dump();
  }
}

// An answer the server gives, and the check's sentence for it ("" for a pass).
struct Judged {
  test::RawReply answer;
  std::string expected;
};

class HttpProbes : public ::testing::Test {
 protected:
  HttpProbes() {
    EXPECT_TRUE(add_messenger_probes(state).ok());
    EXPECT_TRUE(add_agent_probes(state).ok());
  }
  ~HttpProbes() override { runtime.shutdown(5s); }

  // The check's sentence, "" when it passed.
  std::string check(ChannelSettings settings) {
    auto done = asio::co_spawn(runtime.executor(), check_channel_settings(state.probes, std::move(settings)),
                               asio::use_future);
    const auto r = done.get();
    return r ? std::string() : r.error().message;
  }
  // Each answer in turn, for the same settings; gives the requests the server saw.
  std::vector<test::RawRequest> judge(const ChannelSettings& settings, const std::vector<Judged>& cases) {
    for (const auto& tc : cases) {
      next = tc.answer;
      EXPECT_EQ(check(settings), tc.expected) << settings.provider;
    }
    const auto seen = server.requests();
    EXPECT_EQ(seen.size(), cases.size()) << settings.provider;
    return seen;
  }
  std::string closed_address() { return "http://127.0.0.1:" + std::to_string(test::free_loopback_port()); }

  AsyncRuntime runtime{1, 1};
  ChannelsState state{&runtime};
  test::RawReply next = test::RawReply::text(200, "");
  test::RawHttpServer server{[this](const test::RawRequest&) { return next; }};
  const std::string base = server.url("");
};

TEST_F(HttpProbes, MattermostAsksForTheBotsOwnUser) {
  const std::string http_error = "Mattermost answered /users/me with HTTP 502. Check the Server URL and try again.";
  const auto seen = judge(settings_of("mattermost", {{"url", base + "/"}}, {{"token", "mm-token"}}),
                          {{json(200, R"({"id":"bot1","username":"quon"})"), ""},
                           {json(401, R"({"id":"api.context.session_expired.app_error"})"), "Mattermost rejected this token."},
                           {json(403, "{}"), "Mattermost rejected this token."},
                           {json(502, "{}"), http_error},
                           {test::RawReply::text(200, "<html>"), "Mattermost returned invalid JSON."},
                           {json(200, R"({"username":"quon"})"), "Mattermost did not return the bot account details."}});
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/api/v4/users/me");
    EXPECT_EQ(r.header("authorization"), "Bearer mm-token");
  }
  const std::string shape = "Enter the Server URL starting with http:// or https://, without /api/v4.";
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    std::string expected;
  } settings_cases[] = {
      {OrderedJson::object(), {{"token", "t"}}, "Enter the Server URL."},
      {{{"url", "chat.example.com"}}, {{"token", "t"}}, shape},
      // A trailing "/api/v4" is trimmed (the check then asks the server); what is left must
      // still be an address with a host.
      {{{"url", "https://"}}, {{"token", "t"}}, shape},
      {{{"url", "https:///api/v4/"}}, {{"token", "t"}}, shape},
      {{{"url", base}}, {}, "Enter the Bot token."},
      {{{"url", closed_address()}}, {{"token", "t"}}, "Could not reach this Mattermost server."},
  };
  for (const auto& tc : settings_cases)
    EXPECT_EQ(check(settings_of("mattermost", tc.config, tc.secrets)), tc.expected) << tc.config.dump();
  EXPECT_EQ(server.requests().size(), seen.size());
  for (const std::string& written : {base + "/api/v4", base + "/api/v4/", " " + base + "//api/v4// "}) {
    auto read = mattermost_settings(settings_of("mattermost", {{"url", written}}, {}));
    EXPECT_EQ(read ? *read : read.error().message, base) << written;
  }
}

TEST_F(HttpProbes, MatrixAsksWhoTheAccessTokenBelongsTo) {
  const std::string rejected = "Matrix rejected this access token.";
  const auto seen = judge(settings_of("matrix", {{"homeserver", base + "//"}}, {{"access_token", "syt_abc"}}),
                          {{json(200, R"({"user_id":"@quon:example.org","device_id":"D"})"), ""},
                           {json(401, R"({"errcode":"M_UNKNOWN_TOKEN","error":"Invalid token"})"), rejected},
                           {json(403, "{}"), rejected},
                           {json(400, R"({"errcode":"M_MISSING_TOKEN"})"), rejected},
                           {json(400, R"({"errcode":"M_FORBIDDEN"})"), rejected},
                           {json(429, R"({"errcode":"M_LIMIT_EXCEEDED","error":"Too many requests"})"),
                            "Matrix M_LIMIT_EXCEEDED: Too many requests"},
                           {test::RawReply::text(500, ""), "Matrix HTTP 500: request failed"},
                           {json(200, "{}"), "Matrix did not say which account this access token belongs to."}});
  for (const auto& r : seen) {
    EXPECT_EQ(r.target, "/_matrix/client/v3/account/whoami");
    EXPECT_EQ(r.header("authorization"), "Bearer syt_abc");
  }
  const std::string ask = "Enter the Matrix homeserver URL including https://, for example https://matrix.org.";
  EXPECT_EQ(check(settings_of("matrix", OrderedJson::object(), {{"access_token", "t"}})), "Enter the Homeserver.");
  EXPECT_EQ(check(settings_of("matrix", {{"homeserver", "matrix.example.org"}}, {{"access_token", "t"}})), ask);
  EXPECT_EQ(check(settings_of("matrix", {{"homeserver", base}}, {})), "Enter the Access token.");
  const std::string closed = closed_address();
  EXPECT_EQ(check(settings_of("matrix", {{"homeserver", closed}}, {{"access_token", "t"}})), "Could not reach " + closed + ".");
  EXPECT_EQ(server.requests().size(), seen.size());
}

TEST_F(HttpProbes, SignalAsksTheDaemonForItsCheck) {
  // Written without a scheme, the daemon's address is http.
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string daemon = "http://" + address;
  const auto answered = [&](std::string status) {
    return "signal-cli answered " + status + " at " + daemon +
           "/api/v1/check. Confirm the daemon is running with --http and linked to the phone number.";
  };
  const auto seen = judge(settings_of("signal", {{"account", "+15551234567"}, {"url", address + "/"}}, {}),
                          {{test::RawReply::text(200, ""), ""},
                           {test::RawReply::text(204, ""), ""},
                           {test::RawReply::text(500, "boom"), answered("500 Internal Server Error")},
                           {test::RawReply::text(404, ""), answered("404 Not Found")}});
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.target, "/api/v1/check");
  }
  const std::string closed = closed_address();
  EXPECT_EQ(check(settings_of("signal", {{"url", closed}}, {})),
            "Could not reach the signal-cli daemon at " + closed + ". Is it running?");
  // A password written into the address is never shown.
  EXPECT_EQ(check(settings_of("signal", {{"url", "http://ana:s3cret@" + closed.substr(7)}}, {})),
            "Could not reach the signal-cli daemon at " + closed + ". Is it running?");
  EXPECT_EQ(check(settings_of("signal", {{"url", "  "}}, {})), "Enter the signal-cli daemon HTTP address.");
  // Any other scheme is read as part of the host, which no daemon answers at.
  EXPECT_EQ(check(settings_of("signal", {{"url", "ftp://127.0.0.1:8080"}}, {})),
            "Could not reach the signal-cli daemon at http://ftp://127.0.0.1:8080. Is it running?");
  EXPECT_EQ(server.requests().size(), seen.size());
}

TEST(SignalDaemonUrl, OnlyALowerCaseWebSchemeIsKeptElseHttpGoesInFront) {
  expect_addresses(&signal_daemon_url, "signal", {
      {OrderedJson::object(), "Enter the signal-cli daemon HTTP address."},
      {{{"url", " \t "}}, "Enter the signal-cli daemon HTTP address."},
      {{{"url", 8080}}, "Enter the signal-cli daemon HTTP address."},
      {{{"url", "127.0.0.1:8080/"}}, "http://127.0.0.1:8080"},
      {{{"url", " http://127.0.0.1:8080 "}}, "http://127.0.0.1:8080"},
      {{{"url", "https://signal.example.org:8443///"}}, "https://signal.example.org:8443"},
      {{{"url", "http://127.0.0.1:8080/daemon/"}}, "http://127.0.0.1:8080/daemon"},
      {{{"url", "HTTPS://signal.example.org"}}, "http://HTTPS://signal.example.org"},
      {{{"url", "Http://127.0.0.1:8080"}}, "http://Http://127.0.0.1:8080"},
      {{{"url", "ftp://127.0.0.1:8080"}}, "http://ftp://127.0.0.1:8080"},
      // The slashes go before the scheme is looked at.
      {{{"url", "http://"}}, "http://http:"},
      {{{"url", "/"}}, "http://"},
  });
}

TEST_F(HttpProbes, WahaIsAskedForTheSessionsRecordWhateverItsState) {
  const std::string invalid = "WAHA returned invalid JSON. Is this address a WAHA server?";
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    test::RawReply answer;
    std::string expected;
    std::string target;
    std::optional<std::string> key;
  } cases[] = {
      {{{"url", base + "/"}}, {}, json(200, R"({"name":"default","status":"WORKING"})"), "", "/api/sessions/default",
       std::nullopt},
      {{{"url", base}, {"session", " sales desk "}}, {{"api_key", "waha-key"}},
       json(200, R"({"name":"sales desk","status":"STOPPED"})"), "", "/api/sessions/sales%20desk", "waha-key"},
      // Behind a reverse proxy, WAHA answers under the path of its address.
      {{{"url", base + "/waha//"}}, {}, json(200, R"({"name":"default","status":"SCAN_QR_CODE"})"), "",
       "/waha/api/sessions/default", std::nullopt},
      // A session WAHA does not know yet is created when the connection starts.
      {{{"url", base}, {"session", "new"}}, {}, json(404, R"({"message":"Session not found"})"), "", "/api/sessions/new",
       std::nullopt},
      {{{"url", base}}, {{"api_key", "wrong"}}, json(401, "{}"), "WAHA rejected the API key.", "/api/sessions/default",
       "wrong"},
      {{{"url", base}}, {}, json(403, "{}"), "WAHA rejected the API key.", "/api/sessions/default", std::nullopt},
      {{{"url", base}}, {}, json(502, "{}"), "WAHA answered HTTP 502 for the session. Check the address.",
       "/api/sessions/default", std::nullopt},
      {{{"url", base}}, {}, test::RawReply::text(200, "<html>welcome</html>"), invalid, "/api/sessions/default",
       std::nullopt},
  };
  for (const auto& tc : cases) {
    next = tc.answer;
    EXPECT_EQ(check(settings_of("whatsapp", tc.config, tc.secrets)), tc.expected) << tc.config.dump();
    const auto seen = server.requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().target, tc.target);
    EXPECT_EQ(seen.back().header("x-api-key"), tc.key);
  }
  EXPECT_EQ(check(settings_of("whatsapp", {{"url", " "}}, {})), "Enter the WAHA address.");
  EXPECT_EQ(check(settings_of("whatsapp", {{"url", "ftp://127.0.0.1:3000"}}, {})),
            "Enter the WAHA address, like http://127.0.0.1:3000.");
  const std::string closed = closed_address();
  EXPECT_EQ(check(settings_of("whatsapp", {{"url", closed + "/waha"}}, {})),
            "Could not reach WAHA at " + closed + "/waha. Is it running?");
  EXPECT_EQ(check(settings_of("whatsapp", {{"url", "http://ana:s3cret@" + closed.substr(7) + "/waha"}}, {})),
            "Could not reach WAHA at " + closed + "/waha. Is it running?");
  // A password of digits and "/" before a bare host name reads like a port and a path.
  EXPECT_EQ(check(settings_of("whatsapp", {{"url", "http://bob:9876/5432@waha"}}, {})),
            "Could not reach WAHA at http://waha. Is it running?");
  EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST(WahaBaseUrl, TheSchemeIsHttpOrHttpsAsWrittenAndAPathStays) {
  const std::string sample = "Enter the WAHA address, like http://127.0.0.1:3000.";
  expect_addresses(&whatsapp_base_url, "whatsapp", {
      {OrderedJson::object(), "Enter the WAHA address."},
      {{{"url", "  "}}, "Enter the WAHA address."},
      {{{"url", "127.0.0.1:3000"}}, "http://127.0.0.1:3000"},
      {{{"url", "waha.lan:3000/"}}, "http://waha.lan:3000"},
      {{{"url", " http://127.0.0.1:3000 "}}, "http://127.0.0.1:3000"},
      {{{"url", "https://waha.example.com///"}}, "https://waha.example.com"},
      {{{"url", "https://proxy.example.com/waha/"}}, "https://proxy.example.com/waha"},
      {{{"url", "http://127.0.0.1:3000/api"}}, "http://127.0.0.1:3000/api"},
      {{{"url", "proxy.example.com/tools/waha//"}}, "http://proxy.example.com/tools/waha"},
      {{{"url", "https://bot:pass@proxy.example.com/waha"}}, "https://bot:pass@proxy.example.com/waha"},
      {{{"url", "http://[::1]:3000"}}, "http://[::1]:3000"},
      {{{"url", "ftp://127.0.0.1:3000"}}, sample},
      {{{"url", "HTTP://127.0.0.1:3000"}}, sample},
      {{{"url", "Https://waha.example.com"}}, sample},
      {{{"url", "://127.0.0.1:3000"}}, sample},
      {{{"url", "https://"}}, sample},
      {{{"url", "http:////"}}, sample},
      {{{"url", "/"}}, sample},
      {{{"url", "///"}}, sample},
  });
}

TEST_F(HttpProbes, BlueBubblesPingsTheServerWithItsPassword) {
  const auto seen = judge(settings_of("bluebubbles", {{"server", base + "/"}}, {{"password", "p@ss word"}}),
                          {{json(200, R"({"status":200,"message":"Ping received!","data":"pong"})"), ""},
                           {json(401, R"({"message":"Unauthorized"})"), "BlueBubbles rejected this server password."},
                           // The status and the body's first 120 characters, as they came.
                           {json(500, R"({"status":500,"message":"Server crashed"})"),
                            R"(BlueBubbles 500 Internal Server Error: {"status":500,"message":"Server crashed"})"},
                           {json(404, R"({"error":{"message":"No such route"}})"),
                            R"(BlueBubbles 404 Not Found: {"error":{"message":"No such route"}})"},
                           {test::RawReply::text(404, " <html>" + std::string(200, 'x')),
                            "BlueBubbles 404 Not Found:  <html>" + std::string(113, 'x')},
                           {test::RawReply::text(502, ""), "BlueBubbles 502 Bad Gateway: "}});
  for (const auto& r : seen) EXPECT_EQ(r.target, "/api/v1/ping?password=p%40ss%20word");
  EXPECT_EQ(bluebubbles_url("http://mac:1234", "message/text?x=1", "a&b"), "http://mac:1234/api/v1/message/text?x=1&password=a%26b");
  EXPECT_EQ(check(settings_of("bluebubbles", OrderedJson::object(), {{"password", "p"}})),
            "Enter the BlueBubbles Server address.");
  EXPECT_EQ(check(settings_of("bluebubbles", {{"server", base}}, {})), "Enter the Server password.");
  const std::string closed = closed_address();
  EXPECT_EQ(check(settings_of("bluebubbles", {{"server", closed}}, {{"password", "p"}})),
            "Could not reach the BlueBubbles server at " + closed + ".");
  EXPECT_EQ(check(settings_of("bluebubbles", {{"server", "http://ana:s3cret@" + closed.substr(7)}}, {{"password", "p"}})),
            "Could not reach the BlueBubbles server at " + closed + ".");
}

TEST_F(HttpProbes, TheRelayConnectorOnlyNeedsToAnswerAndASecretOrIdentityToUse) {
  const auto seen = judge(settings_of("relay", {{"url", base + "/"}}, {{"identity", "one-time"}}),
                          {{test::RawReply::text(404, "no such page"), ""}, {test::RawReply::text(426, ""), ""}});
  // The plain address of the connector, without the socket's "/relay".
  for (const auto& r : seen) EXPECT_EQ(r.target, "/");
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    std::string expected;
  } cases[] = {
      {OrderedJson::object(), {{"secret", "s"}}, "Enter the Connector URL."},
      {{{"url", "ftp://connector.example.com"}}, {{"secret", "s"}}, "Enter the Connector URL starting with wss:// or https://."},
      {{{"url", base}}, {{"secret", " "}}, "Enter the Gateway secret, or an Identity token to provision one."},
      {{{"url", closed_address()}}, {{"secret", "s"}}, "Could not reach this relay connector."},
  };
  for (const auto& tc : cases)
    EXPECT_EQ(check(settings_of("relay", tc.config, tc.secrets)), tc.expected) << tc.config.dump();
  EXPECT_EQ(relay_http_url("wss://c.example.com/relay"), "https://c.example.com/relay");
  EXPECT_EQ(relay_http_url("ws://127.0.0.1:9000/relay"), "http://127.0.0.1:9000/relay");
  EXPECT_EQ(relay_http_url("https://c.example.com/relay"), "https://c.example.com/relay");
}

TEST_F(HttpProbes, PhotonPostsTheSidecarsHealthCallWithItsToken) {
  const std::string refused = "Photon refused the request. Check the project id and secret the sidecar runs with.";
  const std::string long_error(130, 'x');
  const auto seen = judge(
      settings_of("photon", {{"url", "127.0.0.1:" + std::to_string(server.port()) + "/"}}, {{"token", "side-token"}}),
      {{json(200, R"({"ok":true})"), ""},
       {test::RawReply::text(200, "ok"), ""},  // a body that is not JSON counts as null
       {json(401, R"({"ok":true})"), "The Photon sidecar rejected this token."},
       {json(200, R"({"ok":false,"error":"bad secret","error_class":"auth_or_config"})"), refused},
       {json(403, R"({"ok":false,"error":"bad token","error_class":"auth_or_config"})"), refused},
       {json(200, R"({"ok":false,"error_class":"target_not_allowed"})"),
        "Photon's shared lines cannot start a conversation with someone who never texted the line."},
       {json(503, R"({"ok":false,"error":"upstream down","error_class":"upstream_transient"})"),
        "Photon is temporarily unavailable; try again shortly."},
       {json(200, R"({"ok":false,"error":"not ready"})"), "The Photon sidecar answered HTTP 200: not ready"},
       {json(500, R"({"error":")" + long_error + R"("})"),
        "The Photon sidecar answered HTTP 500: " + long_error.substr(0, 120)},
       {test::RawReply::text(405, "use POST"), "The Photon sidecar answered HTTP 405: request failed"}});
  for (const auto& r : seen) {
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/healthz");
    EXPECT_EQ(r.body, "{}");
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("x-dozize-sidecar-token"), "side-token");
  }
  EXPECT_EQ(check(settings_of("photon", {{"url", base}}, {})), "Enter the Sidecar token.");
  const std::string closed = closed_address();
  EXPECT_EQ(check(settings_of("photon", {{"url", closed}}, {{"token", "t"}})),
            "Could not reach the Photon sidecar at " + closed + ". Is it running?");
  EXPECT_EQ(check(settings_of("photon", {{"url", "http://ana:s3cret@" + closed.substr(7)}}, {{"token", "t"}})),
            "Could not reach the Photon sidecar at " + closed + ". Is it running?");
}

TEST_F(HttpProbes, ClickClackWithATokenFindsTheBotAndItsWorkspace) {
  // Each case: the answers to /api/me and /api/workspaces, the workspace setting, the sentence.
  const std::string one = R"({"workspaces":[{"id":"wsp_1","slug":"team","name":"Team"}]})";
  const std::string two = R"({"workspaces":[{"id":"wsp_1","slug":"team"},{"id":"wsp_2","slug":"ops","name":"Night Ops"}]})";
  const struct {
    test::RawReply me;
    std::optional<test::RawReply> spaces;
    std::optional<std::string> workspace;
    std::string expected;
  } cases[] = {
      {json(200, R"({"user":{"id":"usr_1","handle":"Quon"}})"), json(200, one), std::nullopt, ""},
      {json(200, R"({"id":"usr_1"})"), json(200, two), "NIGHT OPS", ""},
      {json(200, R"({"id":"usr_1"})"), json(200, two), "OPS", ""},
      {json(200, R"({"id":"usr_1"})"), std::nullopt, "wsp_anything", ""},  // taken as the id, no request
      {json(200, R"({"id":"usr_1"})"), json(200, two), std::nullopt, "This bot is in several workspaces. Enter the Workspace."},
      {json(200, R"({"id":"usr_1"})"), json(200, "{}"), std::nullopt, "This bot is not in any workspace yet."},
      {json(200, R"({"id":"usr_1"})"), json(200, R"({"workspaces":[{"slug":"team"}]})"), std::nullopt,
       "ClickClack sent a workspace without an id."},
      {json(200, R"({"id":"usr_1"})"), json(200, two), "design", "This bot is not in a workspace called design."},
      {json(200, R"({"user":{"handle":"quon"}})"), std::nullopt, std::nullopt, "ClickClack did not identify this bot."},
      {json(401, "{}"), std::nullopt, std::nullopt, "ClickClack rejected this bot token. Create a new token in ClickClack."},
      {json(403, "{}"), std::nullopt, std::nullopt, "ClickClack rejected this bot token. Create a new token in ClickClack."},
      {json(200, R"({"id":"usr_1"})"), json(403, R"({"error":{"message":"not a member"}})"), std::nullopt,
       "ClickClack answered 403 not a member"},
      {json(500, R"({"error":"down"})"), std::nullopt, std::nullopt, "ClickClack answered 500 down"},
      {json(502, "[]"), std::nullopt, std::nullopt, "ClickClack answered 502"},
      {test::RawReply::text(200, "<html>"), std::nullopt, std::nullopt, "ClickClack sent an unreadable answer."},
  };
  std::size_t expected_requests = 0;
  for (const auto& tc : cases) {
    std::vector<test::RawReply> answers{tc.me};
    if (tc.spaces) answers.push_back(*tc.spaces);
    std::atomic<std::size_t> served{0};
    test::RawHttpServer cc([&](const test::RawRequest&) { return answers[std::min(served++, answers.size() - 1)]; });
    OrderedJson config{{"url", cc.url("/")}};
    if (tc.workspace) config["workspace"] = *tc.workspace;
    EXPECT_EQ(check(settings_of("clickclack", config, {{"token", "cc-token"}})), tc.expected) << config.dump();
    const auto seen = cc.requests();
    ASSERT_EQ(seen.size(), answers.size()) << config.dump();
    EXPECT_EQ(seen[0].target, "/api/me");
    if (seen.size() > 1) {
      EXPECT_EQ(seen[1].target, "/api/workspaces");
    }
    for (const auto& r : seen) {
      EXPECT_EQ(r.header("authorization"), "Bearer cc-token");
      EXPECT_EQ(r.header("accept"), "application/json");
    }
    expected_requests += seen.size();
  }
  EXPECT_GT(expected_requests, 0u);
}

TEST_F(HttpProbes, ClickClackWithASetupCodeOnlyReachesTheClaimAddress) {
  const std::string claim = "/api/bot-setup-codes/claim";
  const std::string local = server.url("");
  const struct {
    OrderedJson config;
    std::map<std::string, std::string> secrets;
    std::string expected;
    bool sent;
  } cases[] = {
      {{{"url", local + "/"}}, {{"setup_code", " abcd-efgh-jkmn "}}, "", true},
      {OrderedJson::object(), {{"setup_code", local + "/#ABCD EFGH JKMN"}}, "", true},
      {{{"url", "https://ignored.example.com"}}, {{"setup_code", local + claim + "/#abcdefghjkmn"}}, "", true},
      {OrderedJson::object(), {}, "Enter the Bot token or a Setup code.", false},
      {OrderedJson::object(), {{"setup_code", "ABCD-EFGH-JKMN"}}, "Enter the Server URL for this setup code.", false},
      {{{"url", local}}, {{"setup_code", "ABCD-EFGH-JKMI"}},
       "ClickClack rejected this setup code. Paste the code as XXXX-XXXX-XXXX or the whole setup link.", false},
      {{{"url", local}}, {{"setup_code", "ABCD-EFGH-JKM"}},
       "ClickClack rejected this setup code. Paste the code as XXXX-XXXX-XXXX or the whole setup link.", false},
      {{{"url", "http://chat.example.com"}}, {{"setup_code", "ABCD-EFGH-JKMN"}},
       "ClickClack setup codes need https:// unless the server runs on this computer.", false},
      {{{"url", "ftp://chat.example.com"}}, {{"setup_code", "ABCD-EFGH-JKMN"}},
       "Enter the Server URL starting with https://.", false},
      {OrderedJson::object(), {{"setup_code", "https:///cc/#ABCD-EFGH-JKMN"}}, "Enter the Server URL as https://host.", false},
      {{{"url", "https://chat.example.com?x=1"}}, {{"setup_code", "ABCD-EFGH-JKMN"}},
       "Enter the Server URL as https://host.", false},
  };
  for (const auto& tc : cases) {
    next = test::RawReply::text(405, "");  // any answer counts as reached
    const std::size_t before = server.requests().size();
    EXPECT_EQ(check(settings_of("clickclack", tc.config, tc.secrets)), tc.expected) << OrderedJson(tc.secrets).dump();
    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), before + (tc.sent ? 1 : 0)) << OrderedJson(tc.secrets).dump();
    if (!tc.sent) continue;
    // The claim address is only reached; the code is never sent.
    EXPECT_EQ(seen.back().method, "GET");
    EXPECT_EQ(seen.back().target, claim);
    EXPECT_EQ(seen.back().body, "");
    EXPECT_EQ(seen.back().header("authorization"), std::nullopt);
  }
  auto setup = clickclack::clickclack_claim_setup_code(settings_of("clickclack", {{"url", "http://[::1]:8080/cc/"}}, {{"setup_code", "abcd efgh-jkmn"}}));
  ASSERT_TRUE(setup.ok());
  ASSERT_TRUE(*setup);
  EXPECT_EQ((*setup)->code, "ABCDEFGHJKMN");
  EXPECT_EQ((*setup)->claim_url, "http://[::1]:8080/cc/api/bot-setup-codes/claim");
  for (const char* host : {"http://localhost:3000", "http://a.localhost", "http://127.0.0.2:9", "http://user@localhost"})
    EXPECT_TRUE(clickclack::clickclack_claim_setup_code(settings_of("clickclack", {{"url", host}}, {{"setup_code", "ABCDEFGHJKMN"}})).ok())
        << host;
  EXPECT_EQ(check(settings_of("clickclack", {{"url", closed_address()}}, {{"setup_code", "ABCDEFGHJKMN"}})),
            "Could not reach this ClickClack server.");
  EXPECT_EQ(clickclack::clickclack_base_url(settings_of("clickclack", OrderedJson::object(), {{"setup_code", local + "/#ABCDEFGHJKMN"}}))
                .value_or(""),
            local);
}

}  // namespace
}  // namespace qv::channels
