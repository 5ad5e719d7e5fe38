// Refreshing a sign-in's tokens against loopback token endpoints: the freshness margin, each
// provider's form and what the saved grant keeps, Cursor's refresh and its answers, the
// expiry read from a JWT, and one refresh at a time.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

#include "app/providers/accounts/accounts.h"
#include "tests/providers/accounts/harness.h"

namespace qv::providers::accounts {
namespace {

using test::AccountsHarness;
using test::RawHttpServer;
using test::RawReply;
using test::RawRequest;

std::string jwt_with(const Json& claims) {
  return test::b64url(R"({"alg":"none"})") + "." + test::b64url(claims.dump()) + ".sig";
}

std::string base_of(const RawHttpServer& server) { return "http://127.0.0.1:" + std::to_string(server.port()); }

// A token endpoint that answers every request with one scripted reply.
struct TokenEndpoint {
  std::mutex mu;
  int status = 200;
  std::string answer = R"({"access_token":"new-access","expires_in":7200})";
  RawHttpServer server{[this](const RawRequest&) {
    std::lock_guard lock(mu);
    return RawReply::text(status, answer, {{"content-type", "application/json"}});
  }};
  void script(int s, std::string a) {
    std::lock_guard lock(mu);
    status = s;
    answer = std::move(a);
  }
};

// The harness with every token endpoint aimed at `token`.
void aim_at(AccountsHarness& h, const TokenEndpoint& token) {
  auto& c = h.accounts->config;
  const std::string base = base_of(token.server);
  c.google_token = base + "/token";
  c.openai_auth = base;
  c.openai_api = "https://api.example.test/v1";
  c.kimi_auth = base;
  c.cursor_api = base;
  c.cursor_client_id = "cursor-client-0123456789abcdef01";
}

Grant signed_in(std::uint64_t expires) {
  return Grant{"old-access", "old-refresh", expires, "acct", "proj", "registered-client", "old-id", "sub"};
}

TEST(TokenRefresh, AGrantIsFreshWhileMoreThanAMinuteRemains) {
  struct Case {
    std::string why;
    std::int64_t remaining;
    bool refreshed;
  };
  const std::vector<Case> cases = {
      {"61 seconds left", 61, false},
      {"exactly 60 seconds left", 60, true},
      {"already expired", -10, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsHarness h;
    TokenEndpoint token;
    aim_at(h, token);
    ASSERT_TRUE(save_account_grant(h.accounts->credentials, "google-gemini-cli",
                                   signed_in(static_cast<std::uint64_t>(static_cast<std::int64_t>(h.clock) + c.remaining)))
                    .ok());
    auto grant = test::run(h.rt, refresh_account_token(*h.accounts, "google-gemini-cli"));
    ASSERT_TRUE(grant.ok()) << grant.error().message;
    EXPECT_EQ(grant->access, c.refreshed ? "new-access" : "old-access");
    EXPECT_EQ(token.server.requests().size(), c.refreshed ? 1u : 0u);
  }
}

TEST(TokenRefresh, EachProviderSendsItsFormAndTheSignInKeepsItsIdentity) {
  struct Case {
    std::string provider;
    std::string target;
    std::vector<std::pair<std::string, std::string>> form;
  };
  const std::vector<Case> cases = {
      {"google-gemini-cli", "/token",
       {{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "gemini-client"},
        {"client_secret", "gemini-secret"}}},
      {"google-antigravity", "/token",
       {{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "antigravity-client"},
        {"client_secret", "antigravity-secret"}}},
      {"openai-codex", "/api/accounts/oauth/token",
       {{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "registered-client"},
        {"resource", "https://api.example.test/v1"}}},
      {"kimi-code", "",
       {{"grant_type", "refresh_token"}, {"refresh_token", "old-refresh"}, {"client_id", "kimi-client"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    AccountsHarness h;
    TokenEndpoint token;
    aim_at(h, token);
    token.script(200, R"({"access_token":"new-access","refresh_token":"new-refresh","expires_in":7200,)"
                      R"("id_token":"new-id","account_id":"other","subject":"other"})");
    ASSERT_TRUE(save_account_grant(h.accounts->credentials, c.provider, signed_in(h.clock + 10)).ok());
    auto grant = test::run(h.rt, refresh_account_token(*h.accounts, c.provider));
    ASSERT_TRUE(grant.ok()) << grant.error().message;
    const auto requests = token.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    if (!c.target.empty()) {
      EXPECT_EQ(requests[0].target, c.target);
    }
    EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(test::parse_form(requests[0].body), c.form);
    const Grant expected{"new-access", "new-refresh", h.clock + 7200, "acct", "proj", "registered-client", "old-id", "sub"};
    EXPECT_EQ(*grant, expected);
    EXPECT_EQ(load_oauth_grant(h.accounts->credentials, c.provider).value(), expected);
  }
}

TEST(TokenRefresh, FailuresAreSentencesAndLeaveTheStoredGrant) {
  struct Case {
    std::string why;
    std::string provider;
    Grant grant;
    int status;
    std::string answer;
    std::string error;
    std::size_t requests;
  };
  Grant no_refresh = signed_in(1);
  no_refresh.refresh.clear();
  Grant no_client = signed_in(1);
  no_client.client_id.reset();
  const std::vector<Case> cases = {
      {"no refresh token", "google-gemini-cli", no_refresh, 200, "{}",
       "google-gemini-cli login expired. Reconnect in Settings.", 0},
      {"a provider that cannot refresh", "github-copilot", signed_in(1), 200, "{}",
       "github-copilot login expired. Reconnect in Settings.", 0},
      {"muse-code cannot refresh either", "muse-code", signed_in(1), 200, "{}",
       "muse-code login expired. Reconnect in Settings.", 0},
      {"no registered OpenAI client", "openai-codex", no_client, 200, "{}",
       "OpenAI client registration is missing. Reconnect in Settings.", 0},
      {"the endpoint refuses", "google-antigravity", signed_in(1), 400,
       R"({"error":"invalid_grant","error_description":"old-refresh is revoked"})",
       "OAuth token exchange failed (400 Bad Request): invalid_grant", 1},
      {"an answer without an access token", "google-gemini-cli", signed_in(1), 200, R"({"expires_in":5})",
       "OAuth response has no access token.", 1},
      {"cursor refuses", "cursor", signed_in(1), 401, "{}",
       "Cursor token refresh failed (401 Unauthorized). Reconnect in Settings.", 1},
      {"cursor says log out", "cursor", signed_in(1), 200, R"({"access_token":"x","shouldLogout":true})",
       "Cursor ended this session. Reconnect in Settings.", 1},
      {"cursor issues an empty token", "cursor", signed_in(1), 200, R"({"access_token":""})",
       "Cursor ended this session. Reconnect in Settings.", 1},
      {"cursor issues no token", "cursor", signed_in(1), 200, R"({"shouldLogout":false})",
       "Cursor ended this session. Reconnect in Settings.", 1},
      {"cursor answers something else", "cursor", signed_in(1), 200, "<html>",
       "Cursor returned an invalid token answer.", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsHarness h;
    TokenEndpoint token;
    aim_at(h, token);
    token.script(c.status, c.answer);
    ASSERT_TRUE(save_account_grant(h.accounts->credentials, c.provider, c.grant).ok());
    auto grant = test::run(h.rt, refresh_account_token(*h.accounts, c.provider));
    ASSERT_FALSE(grant.ok());
    EXPECT_EQ(grant.error().message, c.error);
    EXPECT_EQ(token.server.requests().size(), c.requests);
    EXPECT_EQ(load_oauth_grant(h.accounts->credentials, c.provider).value(), c.grant);
  }
}

TEST(TokenRefresh, CursorPostsJsonAndTakesItsExpiryFromTheToken) {
  struct Case {
    std::string why;
    std::string answer;
    Grant expected;  // expires_at 0 here: the clock plus an hour
  };
  const std::string jwt = jwt_with({{"sub", "user"}, {"exp", 1000}});
  const std::string opaque = "opaque-token";
  const std::vector<Case> cases = {
      {"a JWT and a new refresh token", Json{{"access_token", jwt}, {"refresh_token", "r2"}}.dump(),
       Grant{jwt, "r2", 700, "acct", "proj", "registered-client", "old-id", "sub"}},
      {"a token that is no JWT keeps the refresh token",
       Json{{"access_token", opaque}, {"refresh_token", 7}, {"shouldLogout", false}}.dump(),
       Grant{opaque, "old-refresh", 0, "acct", "proj", "registered-client", "old-id", "sub"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    AccountsHarness h;
    TokenEndpoint token;
    aim_at(h, token);
    token.script(200, c.answer);
    ASSERT_TRUE(save_account_grant(h.accounts->credentials, "cursor", signed_in(h.clock)).ok());
    auto grant = test::run(h.rt, refresh_account_token(*h.accounts, "cursor"));
    ASSERT_TRUE(grant.ok()) << grant.error().message;
    Grant expected = c.expected;
    if (expected.expires_at == 0) expected.expires_at = h.clock + 3600;
    EXPECT_EQ(*grant, expected);
    EXPECT_EQ(load_oauth_grant(h.accounts->credentials, "cursor").value(), expected);
    const auto requests = token.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].target, "/oauth/token");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body,
              R"({"grant_type":"refresh_token","client_id":"cursor-client-0123456789abcdef01","refresh_token":"old-refresh"})");
  }
}

TEST(TokenRefresh, TheExpiryOfAJwtIsItsExpLessFiveMinutes) {
  constexpr std::uint64_t now = 1'800'000'000;
  const std::string header = test::b64url(R"({"alg":"none"})");
  struct Case {
    std::string why;
    std::string token;
    std::uint64_t expiry;
  };
  const std::vector<Case> cases = {
      {"exp 1000", jwt_with({{"exp", 1000}}), 700},
      {"exp 300", jwt_with({{"exp", 300}}), 0},
      {"exp below 300", jwt_with({{"exp", 299}}), 0},
      {"padding is stripped", header + "." + test::b64url(R"({"exp":1000})") + "==.s", 700},
      {"no signature part", header + "." + test::b64url(R"({"exp":1000})"), 700},
      {"not a JWT", "opaque", now + 3600},
      {"a negative exp", jwt_with({{"exp", -5}}), now + 3600},
      {"a fractional exp", jwt_with({{"exp", 1000.5}}), now + 3600},
      {"exp as a text", jwt_with({{"exp", "1000"}}), now + 3600},
      {"no exp", jwt_with({{"sub", "x"}}), now + 3600},
      {"a payload that is no JSON object", header + "." + test::b64url("[1000]") + ".s", now + 3600},
      {"a payload outside base64url", header + ".e+J/.s", now + 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(token_expiry_from_jwt(c.token, now), c.expiry);
  }
}

// Counts the reads of one entry, so a test can tell how far concurrent refreshes have come.
class CountingStore : public platform::CredentialStore {
 public:
  CountingStore(std::shared_ptr<platform::CredentialStore> inner, std::string watched)
      : inner_(std::move(inner)), watched_(std::move(watched)) {}
  Result<std::optional<std::string>> read(std::string_view entry) override {
    if (entry == watched_) {
      std::lock_guard lock(mu);
      ++reads;
      changed.notify_all();
    }
    return inner_->read(entry);
  }
  Result<void> write(std::string_view entry, std::string_view secret) override { return inner_->write(entry, secret); }
  Result<void> remove(std::string_view entry) override { return inner_->remove(entry); }

  std::mutex mu;
  std::condition_variable changed;
  int reads = 0;

 private:
  std::shared_ptr<platform::CredentialStore> inner_;
  std::string watched_;
};

TEST(TokenRefresh, TwoCallersAtOnceCauseOneRefresh) {
  AccountsHarness h;
  auto counting = std::make_shared<CountingStore>(h.store, "oauth-google-gemini-cli-parts");
  h.accounts->credentials = settings::Credentials(counting);
  std::atomic<int> token_requests{0};
  // The endpoint answers once the second caller has read the stale grant too: without the
  // lock both would have sent their refresh by then.
  RawHttpServer token([&](const RawRequest&) {
    ++token_requests;
    std::unique_lock lock(counting->mu);
    counting->changed.wait_for(lock, std::chrono::seconds(10), [&] { return counting->reads >= 2; });
    return RawReply::text(200, R"({"access_token":"new-access","expires_in":3600})");
  });
  h.accounts->config.google_token = base_of(token) + "/token";
  ASSERT_TRUE(save_account_grant(h.accounts->credentials, "google-gemini-cli", signed_in(h.clock)).ok());
  {
    std::lock_guard lock(counting->mu);
    counting->reads = 0;
  }

  auto first = asio::co_spawn(h.rt.io(), refresh_account_token(*h.accounts, "google-gemini-cli"), asio::use_future);
  auto second = asio::co_spawn(h.rt.io(), refresh_account_token(*h.accounts, "google-gemini-cli"), asio::use_future);
  auto a = first.get();
  auto b = second.get();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->access, "new-access");
  EXPECT_EQ(b->access, "new-access");
  EXPECT_EQ(token_requests.load(), 1);
}

}  // namespace
}  // namespace qv::providers::accounts
