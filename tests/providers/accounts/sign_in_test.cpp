// Sign-ins end to end against the loopback sign-in peer: device codes with scripted poll
// answers on an injected clock, browser sign-ins through the fake browser and the loopback
// callback, the token endpoint's failures, the ID-token checks and project discovery.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "tests/providers/accounts/harness.h"
#include "tests/support/loopback_client.h"
#include "tests/support/socket_probe.h"
#include "tests/support/temp_dir.h"

#include <future>

namespace qv::providers::accounts {
namespace {

using namespace std::chrono_literals;
using test::AccountsHarness;
using test::form_value;
using test::parse_form;
using test::RawReply;
using test::RawRequest;

std::string query_of(const std::string& url) { return url.substr(url.find('?') + 1); }

std::vector<std::string> names_of(const std::vector<std::pair<std::string, std::string>>& form) {
  std::vector<std::string> out;
  for (const auto& [k, v] : form) out.push_back(k);
  return out;
}

// ---- device codes ----

TEST(DeviceSignIn, PollsUntilTheServerDecides) {
  struct Case {
    std::string name;
    Json device_answer;
    std::vector<std::pair<int, Json>> polls;
    std::vector<std::int64_t> waits_s;  // each wait before a poll
    std::optional<std::string> error;   // none: signed in
  };
  const Json base = {{"device_code", "dev-1"}, {"user_code", "U-1"}, {"verification_uri", "https://v/device"}};
  auto with = [&](Json extra) {
    Json j = base;
    j.update(extra);
    return j;
  };
  const Json pending = {{"error", "authorization_pending"}};
  const Json slow = {{"error", "slow_down"}};
  const std::vector<Case> cases = {
      {"pending then success, default interval", base, {{400, pending}, {200, pending}}, {5, 5, 5}, std::nullopt},
      {"zero interval polls every second", with({{"interval", 0}}), {}, {1}, std::nullopt},
      {"fractional interval counts as five", with({{"interval", 2.5}}), {}, {5}, std::nullopt},
      {"two slow downs", with({{"interval", 5}}), {{400, slow}, {400, slow}}, {5, 10, 15}, std::nullopt},
      {"expired", with({{"interval", 1}}), {{400, {{"error", "expired_token"}}}}, {1},
       "Device code expired. Start sign-in again."},
      {"denied", with({{"interval", 1}}), {{400, {{"error", "access_denied"}}}}, {1}, "Device authorization was denied."},
      {"other error", with({{"interval", 1}}), {{401, {{"error", "invalid_client"}}}}, {1},
       "kimi-code device authorization failed (401 Unauthorized): invalid_client"},
      {"no time", with({{"expires_in", 0}}), {}, {}, "Device authorization timed out. Start sign-in again."},
      {"lifetime runs out while pending", with({{"expires_in", 12}, {"interval", 5}}), {{400, pending}, {400, pending}, {400, pending}},
       {5, 5, 5}, "Device authorization timed out. Start sign-in again."},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    h.peer.device_answer = c.device_answer;
    h.peer.device_polls = c.polls;
    auto started = test::run(h.rt, start_sign_in(h.accounts, "kimi-code"));
    ASSERT_TRUE(started.ok()) << c.name << ": " << started.error().message;
    EXPECT_EQ(started->url, "https://v/device") << c.name;
    EXPECT_EQ(started->code, "U-1") << c.name;
    Json status = h.settled_status("kimi-code");
    std::vector<std::int64_t> waits;
    for (auto w : h.recorded_waits()) waits.push_back(std::chrono::duration_cast<std::chrono::seconds>(w).count());
    EXPECT_EQ(waits, c.waits_s) << c.name;
    if (c.error) {
      EXPECT_EQ(status, Json::parse(R"({"connected":false,"pending":false,"error":")" + *c.error + "\"}")) << c.name;
      continue;
    }
    EXPECT_EQ(status, Json::parse(R"({"connected":true,"pending":false,"error":null})")) << c.name;
    auto grant = load_oauth_grant(h.accounts->credentials, "kimi-code");
    ASSERT_TRUE(grant.ok()) << c.name;
    EXPECT_EQ(grant->access, "device-access");
    EXPECT_EQ(grant->refresh, "");
    EXPECT_EQ(grant->expires_at, h.clock.load() + 3600) << c.name;
  }
}

TEST(DeviceSignIn, SendsEachProvidersFormAndKeepsItsGrant) {
  struct Case {
    std::string provider;
    std::vector<std::string> device_form;
    std::string header;  // one header the provider adds
    std::string access;  // what the grant stores
  };
  const std::vector<Case> cases = {
      {"github-copilot", {"client_id", "scope"}, "user-agent", "device-access"},
      {"muse-code", {"client_id"}, "x-api-version", "muse-api-key"},
      {"kimi-code", {"client_id"}, "x-msh-device-id", "device-access"},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    h.peer.device_answer["interval"] = 1;
    h.peer.api = [](const RawRequest& r) {
      if (r.target == "/muse-code/key" && r.header("authorization") == "Bearer device-access")
        return RawReply::text(200, R"({"api_key":"muse-api-key"})");
      return RawReply::text(404, "{}");
    };
    auto started = test::run(h.rt, start_sign_in(h.accounts, c.provider));
    ASSERT_TRUE(started.ok()) << c.provider << ": " << started.error().message;
    EXPECT_EQ(h.settled_status(c.provider)["connected"], true) << c.provider;
    auto requests = h.peer.server().requests();
    ASSERT_GE(requests.size(), 2u);
    EXPECT_EQ(names_of(parse_form(requests[0].body)), c.device_form) << c.provider;
    EXPECT_TRUE(requests[0].header(c.header).has_value()) << c.provider;
    EXPECT_EQ(requests[0].header("accept"), "application/json");
    EXPECT_EQ(names_of(parse_form(requests[1].body)), (std::vector<std::string>{"grant_type", "client_id", "device_code"}));
    auto grant = load_oauth_grant(h.accounts->credentials, c.provider);
    ASSERT_TRUE(grant.ok());
    EXPECT_EQ(grant->access, c.access) << c.provider;
    if (c.provider != "kimi-code") { EXPECT_EQ(grant->expires_at, kNeverExpires) << c.provider; }
  }
}

TEST(DeviceSignIn, XaiTokenEndpointMustBeHttpsInsideItsDomain) {
  struct Case {
    Json discovery;
    std::optional<std::string> error;
  };
  const std::vector<Case> cases = {
      {{{"token_endpoint", "https://auth.x.ai/oauth2/token"}}, std::nullopt},
      {{{"token_endpoint", "https://x.ai/token"}}, std::nullopt},
      {{{"token_endpoint", "http://auth.x.ai/oauth2/token"}}, "xAI returned an unexpected token endpoint."},
      {{{"token_endpoint", "https://evilx.ai/token"}}, "xAI returned an unexpected token endpoint."},
      {{{"token_endpoint", "https://x.ai.evil.com/token"}}, "xAI returned an unexpected token endpoint."},
      {{{"token_endpoint", "https://user@x.ai/token"}}, "xAI returned an unexpected token endpoint."},
      {{{"issuer", "x"}}, "xAI did not provide a token endpoint."},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    h.peer.api = [&](const RawRequest& r) {
      if (r.target == "/.well-known/openid-configuration") return RawReply::text(200, c.discovery.dump());
      return RawReply::text(404, "{}");
    };
    auto config = test::run(h.rt, start_device_code_sign_in(*h.accounts, "xai-oauth"));
    EXPECT_EQ(config.ok() ? std::optional<std::string>() : config.error().message, c.error) << c.discovery.dump();
    if (config.ok()) { EXPECT_EQ(config->token_url, c.discovery["token_endpoint"]); }
  }
}

TEST(DeviceSignIn, StartFailuresAreRecordedAndASecondStartWaits) {
  AccountsHarness h;
  h.peer.device_answer = Json{{"user_code", "U"}, {"verification_uri", "v"}};
  auto first = test::run(h.rt, start_sign_in(h.accounts, "github-copilot"));
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().message, "Device authorization omitted device_code.");
  EXPECT_EQ(h.settled_status("github-copilot")["error"], "Device authorization omitted device_code.");

  // A sign-in whose poll waits on a clock that never moves stays pending.
  h.peer.device_answer = Json{{"device_code", "d"}, {"user_code", "U"}, {"verification_uri", "v"}, {"interval", 1}};
  auto gate = std::make_shared<std::promise<void>>();
  auto released = gate->get_future().share();
  h.time.sleeper = [released](std::chrono::milliseconds) -> Task<void> {
    while (released.wait_for(0s) != std::future_status::ready) co_await sleep_for(2ms);
  };
  auto again = test::run(h.rt, start_sign_in(h.accounts, "github-copilot"));
  ASSERT_TRUE(again.ok()) << again.error().message;
  auto status = oauth_account_status(*h.accounts, "github-copilot");
  EXPECT_EQ(dump_json(*status), R"({"connected":false,"pending":true,"error":null})");
  auto third = test::run(h.rt, start_sign_in(h.accounts, "github-copilot"));
  ASSERT_FALSE(third.ok());
  EXPECT_EQ(third.error().message, "This login is already in progress.");
  gate->set_value();
  EXPECT_EQ(h.settled_status("github-copilot")["connected"], true);

  auto unknown = oauth_account_status(*h.accounts, "openai");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unknown OAuth provider.");
}

TEST(SignInStatus, ReadsTheRegistryAndTheSavedGrantApart) {
  struct Case {
    std::string why;
    std::function<void(providers::accounts::Accounts&)> arrange;
    std::string status;
  };
  const providers::accounts::Grant saved{.access = "old-access", .refresh = "old-refresh", .expires_at = 1};
  const std::vector<Case> cases = {
      {"never signed in", [](auto&) {}, R"({"connected":false,"pending":false,"error":null})"},
      {"a running sign-in over an older saved grant",
       [&](auto& a) {
         ASSERT_TRUE(save_account_grant(a.credentials, "github-copilot", saved).ok());
         ASSERT_TRUE(a.states.begin("github-copilot"));
       },
       R"({"connected":true,"pending":true,"error":null})"},
      {"a failed sign-in without a grant", [](auto& a) { a.states.set_error("github-copilot", "Denied."); },
       R"({"connected":false,"pending":false,"error":"Denied."})"},
      {"an unreadable saved grant",
       [](auto& a) { ASSERT_TRUE(a.credentials.entry("oauth-github-copilot")->write("{broken").ok()); },
       R"({"connected":false,"pending":false,"error":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsHarness h;
    c.arrange(*h.accounts);
    auto status = oauth_account_status(*h.accounts, "github-copilot");
    ASSERT_TRUE(status.ok()) << status.error().message;
    EXPECT_EQ(dump_json(*status), c.status);
  }
  AccountsHarness h;
  ASSERT_TRUE(h.accounts->states.begin("openai"));
  auto unknown = oauth_account_status(*h.accounts, "openai");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Unknown OAuth provider.") << "even while the registry holds the id";
}

// ---- browser sign-ins ----

struct BrowserFlow {
  AccountsHarness h;
  BrowserFlow() {
    h.peer.expected_resource = h.accounts->config.openai_api;
    h.peer.callback_client_id = "oaiapp_registered";
    h.peer.id_claims = Json{{"iss", h.peer.base()}, {"sub", "user-1"}, {"exp", h.clock + 600}, {"iat", h.clock.load()}};
  }
  std::string start(const std::string& provider) {
    auto started = test::run(h.rt, start_sign_in(h.accounts, provider));
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    EXPECT_FALSE(started.ok() && started->code) << "a browser sign-in has no user code";
    return started.ok() ? started->url : std::string();
  }
  int callback_port(const std::string& url) {
    auto redirect = form_value(parse_form(query_of(url)), "redirect_uri").value_or("");
    auto colon = redirect.rfind(':');
    return std::stoi(redirect.substr(colon + 1));
  }
};

TEST(BrowserSignIn, OpenAiAccountSignsInThroughTheCallback) {
  BrowserFlow f;
  const std::string url = f.start("openai-codex");
  auto q = parse_form(query_of(url));
  EXPECT_EQ(names_of(q), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                                   "code_challenge", "code_challenge_method", "resource", "nonce",
                                                   "ext_agent_host_id", "agent_name_hint"}));
  EXPECT_EQ(form_value(q, "client_id"), "dynamic_agent_client");
  EXPECT_EQ(form_value(q, "code_challenge_method"), "S256");
  EXPECT_EQ(form_value(q, "ext_agent_host_id"), std::string(test::kHostId));
  EXPECT_TRUE(form_value(q, "redirect_uri")->starts_with("http://127.0.0.1:"));
  EXPECT_TRUE(form_value(q, "redirect_uri")->ends_with("/auth/callback"));

  const std::string page = test::follow_authorize(url);
  EXPECT_EQ(page, "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
                  "<h1>Return to Quonvelli</h1><p>Check the connection status in Settings.</p>");
  EXPECT_EQ(page.size(), 153u);
  EXPECT_EQ(f.h.settled_status("openai-codex"), Json::parse(R"({"connected":true,"pending":false,"error":null})"));
  auto forms = f.h.peer.token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(names_of(forms[0]), (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri",
                                                         "code_verifier", "resource"}));
  auto grant = load_oauth_grant(f.h.accounts->credentials, "openai-codex");
  ASSERT_TRUE(grant.ok());
  EXPECT_EQ(grant->access, "browser-access");
  EXPECT_EQ(grant->client_id, "oaiapp_registered");
  EXPECT_EQ(grant->subject, "user-1");
  EXPECT_TRUE(grant->id_token.has_value());

  // The next sign-in sends the registered client and the ID token hint.
  const std::string second = f.start("openai-codex");
  auto q2 = parse_form(query_of(second));
  EXPECT_EQ(form_value(q2, "client_id"), "oaiapp_registered");
  EXPECT_FALSE(form_value(q2, "agent_name_hint"));
  EXPECT_EQ(form_value(q2, "id_token_hint"), grant->id_token);
  // Another ChatGPT account is refused and the stored grant stays.
  f.h.peer.id_claims["sub"] = "user-2";
  test::follow_authorize(second);
  EXPECT_EQ(f.h.settled_status("openai-codex")["error"], "The selected ChatGPT account changed. Start a new connection.");
  EXPECT_EQ(load_oauth_grant(f.h.accounts->credentials, "openai-codex")->subject, "user-1");
}

TEST(BrowserSignIn, GoogleSignInFindsItsProject) {
  BrowserFlow f;
  f.h.peer.callback_client_id.reset();
  f.h.peer.expected_resource.reset();
  f.h.peer.api = [](const RawRequest& r) {
    if (r.target == "/v1internal:loadCodeAssist") return RawReply::text(200, R"({"cloudaicompanionProject":"proj-7"})");
    return RawReply::text(404, "{}");
  };
  const std::string url = f.start("google-gemini-cli");
  auto q = parse_form(query_of(url));
  EXPECT_EQ(names_of(q), (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state",
                                                   "code_challenge", "code_challenge_method", "access_type", "prompt"}));
  EXPECT_TRUE(form_value(q, "redirect_uri")->starts_with("http://localhost:"));
  EXPECT_TRUE(form_value(q, "redirect_uri")->ends_with("/oauth2callback"));
  EXPECT_EQ(form_value(q, "scope"), "https://www.googleapis.com/auth/cloud-platform https://www.googleapis.com/auth/userinfo.email https://www.googleapis.com/auth/userinfo.profile");
  EXPECT_TRUE(url.find("redirect_uri=http%3A%2F%2Flocalhost%3A") != std::string::npos) << url;
  test::follow_authorize(url);
  EXPECT_EQ(f.h.settled_status("google-gemini-cli")["connected"], true);
  auto forms = f.h.peer.token_forms();
  ASSERT_EQ(forms.size(), 1u);
  EXPECT_EQ(names_of(forms[0]), (std::vector<std::string>{"grant_type", "client_id", "code", "redirect_uri",
                                                         "code_verifier", "client_secret"}));
  EXPECT_EQ(load_oauth_grant(f.h.accounts->credentials, "google-gemini-cli")->project_id, "proj-7");
}

TEST(BrowserSignIn, TheCallbackRefusesWhatIsNotItsRedirect) {
  BrowserFlow f;
  const std::string url = f.start("openai-codex");
  const int port = f.callback_port(url);
  const std::string not_found = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(not_found.size(), 64u);
  const std::string state = *form_value(parse_form(query_of(url)), "state");
  for (const std::string& target : {std::string("/favicon.ico"), std::string("/auth/callback?state=wrong&code=c"),
                                    std::string("//auth/callback?state=") + state + "&code=c",
                                    std::string("/auth/callback?code=c")})
    EXPECT_EQ(test::raw_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n"), not_found) << target;
  EXPECT_EQ(test::raw_exchange(port, "\xff\xfe\r\n\r\n"), "");
  EXPECT_TRUE(oauth_account_status(*f.h.accounts, "openai-codex")->at("pending").get<bool>());
  // The real redirect still works after all that.
  test::follow_authorize(url);
  EXPECT_EQ(f.h.settled_status("openai-codex")["connected"], true);
}

// The path is compared as the address reads, its dot segments resolved.
TEST(BrowserSignIn, TheCallbackPathIsReadAsAnAddress) {
  const std::string accepted =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
      "<h1>Return to Quonvelli</h1><p>Check the connection status in Settings.</p>";
  for (const std::string path : {"/auth/./callback", "/auth/x/../callback", "/other/../auth/callback#end"}) {
    BrowserFlow f;
    const std::string url = f.start("openai-codex");
    const std::string state = *form_value(parse_form(query_of(url)), "state");
    std::string target = path;
    const auto hash = target.find('#');
    target.insert(hash == std::string::npos ? target.size() : hash,
                  "?state=" + state + "&code=c1&client_id=oaiapp_registered");
    EXPECT_EQ(test::raw_exchange(f.callback_port(url), "GET " + target + " HTTP/1.1\r\n\r\n"), accepted) << target;
    EXPECT_EQ(f.h.peer.token_forms().size(), 1u) << target;
  }
}

// The request line splits at any Unicode white space, as the text reads.
TEST(BrowserSignIn, TheCallbackTargetIsTheSecondPieceAtAnyWhiteSpace) {
  const std::string accepted =
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n\r\n"
      "<h1>Return to Quonvelli</h1><p>Check the connection status in Settings.</p>";
  for (const std::string gap : {"\u00a0", "\u3000", " \u2003", "\u2028", "\t\u0085"}) {
    BrowserFlow f;
    const std::string url = f.start("openai-codex");
    const std::string state = *form_value(parse_form(query_of(url)), "state");
    const std::string line =
        "GET" + gap + "/auth/callback?state=" + state + "&code=c1&client_id=oaiapp_registered" + gap + "HTTP/1.1";
    EXPECT_EQ(test::raw_exchange(f.callback_port(url), line + "\r\n\r\n"), accepted) << line;
  }
}

TEST(BrowserSignIn, RedirectsThatEndTheSignIn) {
  struct Case {
    std::string name;
    std::string provider;
    std::optional<std::string> callback_client;
    bool drop_code;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"refused consent", "openai-codex", "oaiapp_x", true, "OAuth callback did not include an authorization code."},
      {"no registration", "openai-codex", std::nullopt, false, "OpenAI registration did not issue a client ID."},
      {"bad registration", "openai-codex", "other_x", false, "OpenAI returned an invalid client ID."},
      {"a second client id", "google-antigravity", "someone-else", false, "OAuth callback returned a different client ID."},
  };
  for (const auto& c : cases) {
    BrowserFlow f;
    f.h.peer.callback_client_id.reset();
    const std::string url = f.start(c.provider);
    const int port = f.callback_port(url);
    auto q = parse_form(query_of(url));
    std::string target = std::string(c.provider == "openai-codex" ? "/auth/callback" : "/oauth-callback") +
                         "?state=" + *form_value(q, "state") + (c.drop_code ? "&error=access_denied" : "&code=c1");
    if (c.callback_client) target += "&client_id=" + *c.callback_client;
    EXPECT_EQ(test::raw_exchange(port, "GET " + target + " HTTP/1.1\r\n\r\n"), "") << c.name;
    EXPECT_EQ(f.h.settled_status(c.provider)["error"], c.error) << c.name;
    EXPECT_TRUE(f.h.peer.token_forms().empty()) << c.name;
  }
}

TEST(BrowserSignIn, WaitsAreBounded) {
  // A silent connection is dropped after the read limit, and the wait ends at its limit.
  BrowserFlow f;
  f.h.accounts->config.callback_read = 50ms;
  f.h.accounts->config.callback_wait = 400ms;
  const std::string url = f.start("google-antigravity");
  EXPECT_EQ(test::raw_exchange(f.callback_port(url), ""), "");
  EXPECT_EQ(f.h.settled_status("google-antigravity")["error"], "OAuth sign-in timed out after five minutes.");
}

// Connections that never send a request, more of them than are read at once, keep the
// browser's redirect waiting for none of them; they are closed once the sign-in has ended.
TEST(BrowserSignIn, IdleConnectionsNeverHoldBackTheRedirect) {
  BrowserFlow f;
  f.h.accounts->config.callback_read = std::chrono::hours(1);
  const std::string url = f.start("openai-codex");
  const auto port = static_cast<std::uint16_t>(f.callback_port(url));
  std::vector<std::unique_ptr<qv::test::LoopbackClient>> idle;
  for (int i = 0; i < 20; ++i) {
    idle.push_back(std::make_unique<qv::test::LoopbackClient>(port));
    ASSERT_TRUE(idle.back()->connected());
  }
  auto redirect = std::async(std::launch::async, [&url] { return test::follow_authorize(url); });
  if (redirect.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the redirect waited for the idle connections";
    idle.clear();
  }
  EXPECT_TRUE(redirect.get().starts_with("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(f.h.settled_status("openai-codex")["connected"], true);
  for (auto& connection : idle) EXPECT_EQ(connection->read_all(), "");
}

// Signing in again right after a sign-in: the port the provider registered still holds the
// answered callback's connection in TIME_WAIT, and must bind all the same.
TEST(BrowserSignIn, ASecondSignInRightAfterTheFirstTakesThePortAgain) {
  BrowserFlow f;
  const std::string first = f.start("openai-codex");
  const int port = f.callback_port(first);
  test::follow_authorize(first);
  EXPECT_EQ(f.h.settled_status("openai-codex")["connected"], true);
  f.h.accounts->config.openai_port = static_cast<std::uint16_t>(port);
  const std::string second = f.start("openai-codex");
  ASSERT_FALSE(second.empty());
  EXPECT_EQ(f.callback_port(second), port);
  test::follow_authorize(second);
  EXPECT_EQ(f.h.settled_status("openai-codex")["connected"], true);
}

TEST(BrowserSignIn, TheCallbackAnswersWithoutDelay) {
  BrowserFlow f;
  const std::string url = f.start("openai-codex");
  const int port = f.callback_port(url);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  EXPECT_TRUE(test::accepted_without_delay(static_cast<std::uint16_t>(port)));
  ::close(fd);
  test::follow_authorize(url);
  EXPECT_EQ(f.h.settled_status("openai-codex")["connected"], true);
}

TEST(BrowserSignIn, ATakenPortIsReportedAndRecorded) {
  AccountsHarness h;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const auto port = ntohs(addr.sin_port);
  h.accounts->config.openai_port = port;
  auto started = test::run(h.rt, start_sign_in(h.accounts, "openai-codex"));
  ::close(fd);
  ASSERT_FALSE(started.ok());
  const std::string expected = "OAuth callback port " + std::to_string(port) + " is unavailable: Address already in use";
  EXPECT_EQ(started.error().message, expected);
  EXPECT_EQ(dump_json(*oauth_account_status(*h.accounts, "openai-codex")),
            R"({"connected":false,"pending":false,"error":")" + expected + "\"}");
}

// ---- the token endpoint ----

TEST(TokenEndpoint, FailuresNameTheStatusAndTheCodeOnly) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {400, R"({"error":"invalid_grant","error_description":"secret detail"})",
       "OAuth token exchange failed (400 Bad Request): invalid_grant"},
      {500, "<html>down</html>", "OAuth token exchange failed (500 Internal Server Error): server_error"},
      {200, "<html>", "OAuth server returned invalid JSON."},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    h.peer.api = [&](const RawRequest&) { return RawReply::text(c.status, c.body); };
    auto r = test::run(h.rt, exchange_oauth_token(*h.accounts, h.peer.base() + "/elsewhere", {{"a", "b c"}}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message, c.error);
    EXPECT_EQ(h.peer.server().requests().back().body, "a=b+c");
  }
  AccountsHarness capped;
  capped.accounts->config.answer_cap = 1024;
  capped.peer.api = [](const RawRequest&) { return RawReply::text(200, std::string(4096, ' ').append("{}")); };
  EXPECT_FALSE(test::run(capped.rt, exchange_oauth_token(*capped.accounts, capped.peer.base() + "/x", {})).ok());
}

// ---- ID tokens ----

TEST(IdToken, OnlyAGenuineTokenForThisSignInPasses) {
  // Keys under 2048 bits are refused even when they sign their own token.
  static test::TestRsaKey small(1024);
  static test::TestRsaKey just_under(2040);
  struct Case {
    std::string name;
    std::function<void(test::SignInPeer&, Json& header, Json& claims, std::uint64_t now)> arrange;
    std::string error;  // empty: passes
    const test::TestRsaKey* signer = nullptr;  // none: the run's own key
  };
  const std::vector<Case> cases = {
      {"genuine", [](auto&, Json&, Json&, std::uint64_t) {}, ""},
      {"expired 4 s ago", [](auto&, Json&, Json& c, std::uint64_t now) { c["exp"] = now - 4; }, ""},
      {"expired 6 s ago", [](auto&, Json&, Json& c, std::uint64_t now) { c["exp"] = now - 6; },
       "OpenAI ID token identity checks failed."},
      {"issued 6 s ahead", [](auto&, Json&, Json& c, std::uint64_t now) { c["iat"] = now + 6; },
       "OpenAI ID token identity checks failed."},
      {"other nonce", [](auto&, Json&, Json& c, std::uint64_t) { c["nonce"] = "n2"; },
       "OpenAI ID token identity checks failed."},
      {"other issuer", [](auto&, Json&, Json& c, std::uint64_t) { c["iss"] = "https://elsewhere"; },
       "OpenAI ID token identity checks failed."},
      {"audience list", [](auto&, Json&, Json& c, std::uint64_t) { c["aud"] = Json::array({"other", "cid"}); }, ""},
      {"other audience", [](auto&, Json&, Json& c, std::uint64_t) { c["aud"] = "other"; },
       "OpenAI ID token audience did not match Quonvelli's registration."},
      {"no subject", [](auto&, Json&, Json& c, std::uint64_t) { c.erase("sub"); }, "OpenAI ID token has no subject."},
      {"alg none", [](auto&, Json& h, Json&, std::uint64_t) { h["alg"] = "none"; }, "Unexpected ID token signature algorithm."},
      {"alg HS256", [](auto&, Json& h, Json&, std::uint64_t) { h["alg"] = "HS256"; }, "Unexpected ID token signature algorithm."},
      {"no key id", [](auto&, Json& h, Json&, std::uint64_t) { h.erase("kid"); }, "ID token has no key ID."},
      {"unknown key", [](auto&, Json& h, Json&, std::uint64_t) { h["kid"] = "other"; },
       "OpenAI ID token signing key was not found."},
      {"EC key under the same id, then the RSA key",
       [](test::SignInPeer& p, Json&, Json&, std::uint64_t) {
         p.jwks = Json{{"keys", Json::array({Json{{"kty", "EC"}, {"kid", "test-key"}, {"crv", "P-256"}},
                                             p.key.jwk("test-key")})}};
       },
       ""},
      {"only an EC key under the id",
       [](test::SignInPeer& p, Json&, Json&, std::uint64_t) {
         p.jwks = Json{{"keys", Json::array({Json{{"kty", "EC"}, {"kid", "test-key"}, {"crv", "P-256"}}})}};
       },
       "OpenAI ID token signing key was not found."},
      {"another key's signature",
       [](test::SignInPeer& p, Json&, Json&, std::uint64_t) {
         static test::TestRsaKey other;
         p.jwks = Json{{"keys", Json::array({other.jwk("test-key")})}};
       },
       "OpenAI ID token signature did not verify."},
      {"1024-bit key",
       [](test::SignInPeer& p, Json&, Json&, std::uint64_t) {
         p.jwks = Json{{"keys", Json::array({small.jwk("test-key")})}};
       },
       "OpenAI ID token signature did not verify.", &small},
      {"2040-bit key",
       [](test::SignInPeer& p, Json&, Json&, std::uint64_t) {
         p.jwks = Json{{"keys", Json::array({just_under.jwk("test-key")})}};
       },
       "OpenAI ID token signature did not verify.", &just_under},
      {"undecodable key", [](test::SignInPeer& p, Json&, Json&, std::uint64_t) {
         p.jwks = Json{{"keys", Json::array({Json{{"kty", "RSA"}, {"kid", "test-key"}, {"n", "a=="}, {"e", "AQAB"}}})}};
       }, "Invalid signing key."},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    const std::uint64_t now = h.clock.load();
    Json header = {{"alg", "RS256"}, {"kid", "test-key"}};
    Json claims = {{"iss", h.peer.base()}, {"nonce", "n1"}, {"exp", now + 60}, {"iat", now}, {"aud", "cid"}, {"sub", "s"}};
    c.arrange(h.peer, header, claims, now);
    // The token is signed by the run's key whatever the key set says, unless the case signs.
    std::string token = (c.signer != nullptr ? *c.signer : h.peer.key).sign(header, claims);
    auto r = test::run(h.rt, verify_openai_id_token(*h.accounts, token, "cid", "n1"));
    EXPECT_EQ(r.ok() ? std::string() : r.error().message, c.error) << c.name;
    if (r.ok()) { EXPECT_EQ(*r, "s"); }
    if (c.name.starts_with("alg")) { EXPECT_TRUE(h.peer.server().requests().empty()) << c.name; }
  }
}

TEST(IdToken, PaddedPartsAndPlanScopeAreRefused) {
  AccountsHarness h;
  std::string token = h.peer.key.sign({{"alg", "RS256"}, {"kid", "test-key"}}, {{"sub", "s"}});
  std::string padded = token.substr(0, token.find('.')) + "=" + token.substr(token.find('.'));
  auto r = test::run(h.rt, verify_openai_id_token(*h.accounts, padded, "cid", "n"));
  EXPECT_EQ(r.error().message, "Invalid ID token header.");
  auto two = test::run(h.rt, verify_openai_id_token(*h.accounts, "a.b", "cid", "n"));
  EXPECT_EQ(two.error().message, "OpenAI returned an invalid ID token.");
  EXPECT_TRUE(scope_has_chatgpt_tokens("openid  chatgpt.tokens.use.direct\temail"));
  EXPECT_FALSE(scope_has_chatgpt_tokens("chatgpt.tokens.use.directly"));
  // Items part at any white space, a no-break or ideographic space too.
  EXPECT_TRUE(scope_has_chatgpt_tokens("openid\u00a0chatgpt.tokens.use.direct"));
  EXPECT_TRUE(scope_has_chatgpt_tokens("email\u3000chatgpt.tokens.use.direct\u2003openid"));
}

// ---- project discovery ----

TEST(ProjectDiscovery, AsksLoadsOnboardsAndFallsBack) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> answers;  // path -> body, in order of use
    std::optional<std::string> env;
    std::string result;  // the project, or the error
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"loaded", {{"/v1internal:loadCodeAssist", R"({"cloudaicompanionProject":"p1"})"}}, std::nullopt, "p1",
       {"/v1internal:loadCodeAssist"}},
      {"tier without project, configured", {{"/v1internal:loadCodeAssist", R"({"currentTier":{}})"}}, "env-p", "env-p",
       {"/v1internal:loadCodeAssist"}},
      {"onboarded at once",
       {{"/v1internal:loadCodeAssist", R"({"allowedTiers":[{"id":"standard"}]})"},
        {"/v1internal:onboardUser", R"({"response":{"cloudaicompanionProject":{"id":"p2"}}})"}},
       std::nullopt, "p2", {"/v1internal:loadCodeAssist", "/v1internal:onboardUser"}},
      {"operation polled",
       {{"/v1internal:loadCodeAssist", "{}"}, {"/v1internal:onboardUser", R"({"name":"operations/op1"})"},
        {"/v1internal/operations/op1", R"({"done":false})"},
        {"/v1internal/operations/op1", R"({"response":{"cloudaicompanionProject":{"id":"p3"}}})"}},
       std::nullopt, "p3",
       {"/v1internal:loadCodeAssist", "/v1internal:onboardUser", "/v1internal/operations/op1", "/v1internal/operations/op1"}},
      {"operation name that leaves its path",
       {{"/v1internal:loadCodeAssist", "{}"}, {"/v1internal:onboardUser", R"({"name":"../v1internal:other?x=1"})"}},
       std::nullopt, "Google Cloud Code Assist returned an unusable operation name.",
       {"/v1internal:loadCodeAssist", "/v1internal:onboardUser"}},
      {"refused", {{"/v1internal:loadCodeAssist", R"({"error":{"message":"denied"}})"}}, std::nullopt,
       "Google Cloud Code Assist 403 Forbidden: denied", {"/v1internal:loadCodeAssist"}},
      {"nothing anywhere", {{"/v1internal:loadCodeAssist", R"({"currentTier":null})"}}, std::nullopt,
       "Google Cloud Code Assist requires a project. Set GOOGLE_CLOUD_PROJECT and reconnect.", {"/v1internal:loadCodeAssist"}},
  };
  for (const auto& c : cases) {
    AccountsHarness h;
    h.accounts->config.google_cloud_project = c.env;
    std::mutex mu;
    std::size_t next = 0;
    h.peer.api = [&](const RawRequest& r) {
      std::lock_guard lock(mu);
      if (next >= c.answers.size() || c.answers[next].first != r.target) return RawReply::text(500, "{}");
      int status = c.name == "refused" ? 403 : 200;
      return RawReply::text(status, c.answers[next++].second);
    };
    auto r = test::run(h.rt, discover_code_assist_project(*h.accounts, "google-gemini-cli", "tok"));
    EXPECT_EQ(r.ok() ? *r : r.error().message, c.result) << c.name;
    std::vector<std::string> paths;
    for (const auto& req : h.peer.server().requests()) paths.push_back(req.target);
    EXPECT_EQ(paths, c.paths) << c.name;
    if (c.name == "onboarded at once") {
      EXPECT_EQ(Json::parse(h.peer.server().requests()[1].body)["tierId"], "standard");
    }
  }
}

// The project the person names in the environment is read with the build's defaults:
// GOOGLE_CLOUD_PROJECT first, then GOOGLE_CLOUD_PROJECT_ID; a value that is not Unicode is unset.
TEST(ProjectDiscovery, TheEnvironmentsProjectComesWithTheDefaults) {
  struct Case {
    const char* why;
    std::optional<std::string> project, project_id, expected;
  };
  const std::vector<Case> cases = {
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"the project", std::string("proj-a"), std::nullopt, std::string("proj-a")},
      {"the project id", std::nullopt, std::string("proj-b"), std::string("proj-b")},
      {"both: the project wins", std::string("proj-a"), std::string("proj-b"), std::string("proj-a")},
      {"the project is not Unicode", std::string("proj-\xff"), std::string("proj-b"), std::string("proj-b")},
      {"neither is Unicode", std::string("proj-\xff"), std::string("\xc3("), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    test::ScopedEnv project("GOOGLE_CLOUD_PROJECT", c.project);
    test::ScopedEnv project_id("GOOGLE_CLOUD_PROJECT_ID", c.project_id);
    EXPECT_EQ(default_account_config().google_cloud_project, c.expected);
  }
}

}  // namespace
}  // namespace qv::providers::accounts
