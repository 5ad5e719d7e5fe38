// Access tokens of OAuth connections against a real authorization server (oidc-provider over
// HTTPS with a test authority's certificate): client credentials, the 60-second margin, a
// refresh that rotates the refresh token, lifetimes missing or over the cap, answers over
// the size limit. A scripted TLS peer plays the answers oidc-provider never gives.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <future>

#include "app/async/runtime.h"
#include "app/connectors/connectors.h"
#include "app/connectors/credential_parts.h"
#include "app/connectors/oauth_sessions.h"
#include "app/connectors/oauth_tokens.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "tests/connectors/entries.h"
#include "tests/support/node_tls_peer.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_ca.h"

namespace qv::connectors::oauth {
namespace {

// Seconds, not milliseconds: the clocks built in these tests multiply it by 1000. Because it is a
// constant, expiry checks can be exact, such as kNow + 3600 for a token that lives one hour.
constexpr std::uint64_t kNow = 1'900'000'000;

// Blocks the calling thread until the task has finished on the runtime, and an exception thrown
// inside the task comes out of get(). Call it from the test thread: a runtime worker that waited
// here could not help to finish the task.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// Names of the test's authorities resolve to loopback, which the test alone lets pass.
OAuthNetwork loopback_network(const qv::test::TestCa& ca) {
  OAuthNetwork network;
  network.resolve = [](std::string host, int) -> Task<Result<std::vector<std::string>>> {
    if (host == "auth.test") co_return std::vector<std::string>{"127.0.0.1"};
    co_return fail("unknown host");
  };
  network.allow_loopback = true;
  network.client.proxy = platform::SystemProxy{};
  // The peers present certificates issued by this test authority, which the client would not
  // otherwise accept, so every HTTPS request here depends on this line.
  network.client.test.extra_trust_pem = ca.cert_pem();
  return network;
}

// The client secret is not part of Config. Callers set it on the Stored record made from this
// config, and the case of a missing secret relies on that separation.
Config client_credentials(const std::string& token_url, const std::string& client, const std::string& auth) {
  Config c;
  c.token_url = token_url;
  c.client_id = client;
  c.scopes = {"tasks.read", "tasks.write"};
  // This client asks for one scope, so the form expected for it holds "tasks.read", while the
  // other clients' two scopes are joined with a space as "tasks.read tasks.write".
  if (client == "cc-body") c.scopes = {"tasks.read"};
  c.grant = "client_credentials";
  c.token_auth = auth;
  return c;
}

ApiConnection connection_with(Config config) {
  ApiConnection c;
  // A new random id for each call keeps the rows, stored credentials and sign-in entries of
  // several cases apart while they share one Tokens.
  c.id = random_hex(16);
  c.name = "Tasks";
  c.kind = "openapi";
  c.endpoint = "https://api.example.com/v1";
  c.enabled = true;
  c.document = OrderedJson::parse(R"({"openapi":"3.0.0","paths":{}})");
  c.auth = "oauth";
  c.oauth = std::move(config);
  return c;
}

// State shared by the steps of one test. The directories are declared first, so they are created
// before the runtime and removed after it. The clock from services() holds a pointer to this
// object, so a Tokens must stay in place and outlive every task started with it.
struct Tokens {
  qv::test::TempAppDirs dirs;
  AsyncRuntime rt{2};
  qv::test::TestCa ca;
  test::ListedCredentials l;
  std::uint64_t now = kNow;
  TokenServices services() {
    // The clock reads `now` at each call instead of copying it, so a test moves time by assigning
    // t.now between two token calls.
    return TokenServices{l.credentials, Clock{[this] { return now * 1000; }}, loopback_network(ca)};
  }
  // Saves the connection and its stored credential (none when `stored` is empty).
  ApiConnection save(ApiConnection c, std::optional<Stored> stored = std::nullopt) {
    // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile in
    // a function that returns one.
    EXPECT_TRUE(write_connection_row(c).ok());
    if (stored) {
      EXPECT_TRUE(save_stored_credential(l.credentials, c.id, *stored).ok());
    }
    return c;
  }
  // Runs the whole path for a connection: check it, use the stored token or request a new one, and
  // store the result. The services are built anew each time, yet they refer to the same credential
  // store and the same `now`, so consecutive calls see each other's results.
  Result<std::string> token(const ApiConnection& c) { return run(rt, connector_oauth_token(c, services())); }
  // Reads the record back from the store, so checks cover what was saved and not just what was
  // returned. The connection must have its OAuth settings, since they are dereferenced. A failed
  // load is reported and gives an empty record, which lets the test go on.
  Stored stored(const ApiConnection& c) {
    auto s = load_stored_credential(l.credentials, c.id, *c.oauth);
    EXPECT_TRUE(s.ok());
    return s ? *s : Stored{};
  }
};

// oidc-provider as the authorization server of auth.test.
struct OidcPeer {
  qv::test::NodeTlsPeer peer;
  // A reference to the runtime of the test's Tokens, so the Tokens must be declared before the
  // peer.
  AsyncRuntime& rt;
  OidcPeer(const qv::test::TestCa& ca, AsyncRuntime& runtime)
      : peer(ca, "oidc_token_server.mjs", {"auth.test"}), rt(runtime) {
    // Port 0 means the peer did not come up; its log is printed here because the later request
    // failures would not show the cause.
    EXPECT_NE(peer.port(), 0) << peer.log();
  }
  // The shape travels in the query and selects the kind of answer: token_url() ends in "/token",
  // token_url("huge") in "/token?shape=huge".
  std::string token_url(const std::string& shape = "") const {
    return peer.url("auth.test", shape.empty() ? "/token" : "/token?shape=" + shape);
  }
  OrderedJson get(const std::string& path) {
    // The lambda captures nothing and takes its arguments by value, so they live in the
    // coroutine's own frame and stay valid across each co_await.
    auto task = [](http::HttpClientOptions options, std::string url) -> Task<OrderedJson> {
      auto executor = co_await asio::this_coro::executor;
      http::HttpClient client(executor, std::move(options));
      http::HttpRequest request;
      request.url = std::move(url);
      auto answer = co_await client.send(std::move(request));
      // A failed request becomes a null document, whose size is 0, so a test that expects recorded
      // requests fails at its size check.
      if (!answer) co_return OrderedJson();
      co_return OrderedJson::parse(answer->body);
    };
    return run(rt, task(peer.client_options(), peer.url("auth.test", path)));
  }
  // Lists the token requests since the peer started, oldest first. The test's own GET calls are
  // not among them: after minting a refresh token and one renewal, the list has one entry.
  OrderedJson requests() { return get("/test/requests"); }
  std::string mint_refresh_token() { return get("/test/refresh").value("refresh_token", ""); }
};

TEST(OAuthTokens, ClientCredentialsAreSentAsTheClientAuthenticationSays) {
  Tokens t;
  OidcPeer oidc(t.ca, t.rt);
  struct Case {
    const char* client;
    const char* auth;
    OrderedJson form;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"cc-basic", "basic", {{"grant_type", "client_credentials"}, {"scope", "tasks.read tasks.write"}},
       "Basic " + base64_encode("cc-basic:cc-secret")},
      {"cc-body", "body",
       {{"grant_type", "client_credentials"}, {"scope", "tasks.read"}, {"client_id", "cc-body"},
        {"client_secret", "cc-secret"}},
       ""},
  };
  // Both cases use one peer, whose list of requests keeps growing, so `seen` is the index of the
  // newest entry: the first case expects size 1 and reads entry 0, the second expects size 2 and
  // reads entry 1.
  std::size_t seen = 0;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.auth);
    // The connection is built from record.config, so the saved row and the stored credential carry
    // the same settings.
    Stored record = fresh_stored_credential(client_credentials(oidc.token_url(), k.client, k.auth));
    record.client_secret = "cc-secret";
    ApiConnection c = t.save(connection_with(record.config), record);
    auto token = t.token(c);
    ASSERT_TRUE(token.ok()) << token.error().message << "\n" << oidc.peer.log();
    EXPECT_FALSE(token->empty());
    Stored saved = t.stored(c);
    EXPECT_EQ(saved.access, *token);
    EXPECT_EQ(saved.expires_at, kNow + 3600);
    EXPECT_EQ(saved.refresh, "") << "client credentials issue no refresh token";
    EXPECT_EQ(saved.client_secret, "cc-secret");
    OrderedJson requests = oidc.requests();
    ASSERT_EQ(requests.size(), seen + 1);
    // The whole form is compared, so a field too many fails as well: with "basic" neither
    // client_id nor client_secret may show up in the body.
    EXPECT_EQ(requests[seen]["form"], k.form) << requests[seen].dump();
    EXPECT_EQ(requests[seen]["authorization"], k.authorization);
    ++seen;

    // Time has not moved, so the token has 3600 seconds left and the call has to be answered from
    // the store.
    auto again = t.token(c);
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *token) << "the stored token while it stays valid";
    EXPECT_EQ(oidc.requests().size(), seen) << "no second request";
  }
}

TEST(OAuthTokens, ATokenIsRenewedOnlyWithinSixtySecondsOfItsExpiry) {
  Tokens t;
  OidcPeer oidc(t.ca, t.rt);
  Stored record = fresh_stored_credential(client_credentials(oidc.token_url(), "cc-basic", "basic"));
  record.client_secret = "cc-secret";
  ApiConnection c = t.save(connection_with(record.config), record);
  auto first = t.token(c);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // The expiry is taken from the stored record, so both sides of the margin are measured from what
  // the code saved. With an hour's lifetime it is 1'900'003'600.
  const std::uint64_t expires_at = t.stored(c).expires_at;

  // At 1'900'003'539 the remaining time is 61 seconds, the last second at which the old token is
  // still handed out.
  t.now = expires_at - 61;
  auto before = t.token(c);
  ASSERT_TRUE(before.ok());
  EXPECT_EQ(*before, *first) << "61 seconds left: still in use";
  EXPECT_EQ(oidc.requests().size(), 1u);

  // One second later exactly 60 seconds remain. The limit itself counts as due for renewal, so a
  // comparison that left out equality would fail here.
  t.now = expires_at - 60;
  auto renewed = t.token(c);
  ASSERT_TRUE(renewed.ok()) << renewed.error().message;
  EXPECT_NE(*renewed, *first) << "60 seconds left: renewed";
  EXPECT_EQ(oidc.requests().size(), 2u);
  // The new lifetime counts from the moved clock: 1'900'003'540 + 3600 = 1'900'007'140.
  EXPECT_EQ(t.stored(c).expires_at, t.now + 3600);
}

TEST(OAuthTokens, ARefreshStoresTheRotatedRefreshToken) {
  Tokens t;
  OidcPeer oidc(t.ca, t.rt);
  Config config;
  config.authorization_url = oidc.peer.url("auth.test", "/auth");
  config.token_url = oidc.token_url();
  config.client_id = "app";
  config.scopes = {"openid", "offline_access"};
  config.grant = "authorization_code";
  config.token_auth = "none";
  Stored record = fresh_stored_credential(config);
  // A secret is stored although the client authentication is "none"; the exact form check below
  // then proves that it is left out of the request.
  record.client_secret = "kept-but-unsent";
  record.access = "expired-access";
  // The token has to come from the server itself, because a real authorization server refuses a
  // refresh token that it did not issue.
  record.refresh = oidc.mint_refresh_token();
  ASSERT_FALSE(record.refresh.empty()) << oidc.peer.log();
  // Already past its expiry, so the stored access token cannot be returned and the refresh token
  // must be used.
  record.expires_at = kNow - 1;
  ApiConnection c = t.save(connection_with(config), record);

  auto token = t.token(c);
  ASSERT_TRUE(token.ok()) << token.error().message << "\n" << oidc.peer.log();
  Stored rotated = t.stored(c);
  EXPECT_EQ(rotated.access, *token);
  EXPECT_NE(rotated.refresh, record.refresh) << "the server rotated it";
  EXPECT_FALSE(rotated.refresh.empty());
  OrderedJson requests = oidc.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["form"], (OrderedJson{{"grant_type", "refresh_token"},
                                              {"refresh_token", record.refresh},
                                              {"client_id", "app"}}))
      << "with \"none\" the client id goes in the form and no secret at all";

  // The old refresh token is spent: a second renewal works only with the stored new one.
  t.now = rotated.expires_at;
  auto next = t.token(c);
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_NE(*next, *token);
  // Entry 1 is the second renewal. It must carry the token saved by the first one; if the rotated
  // token had not been stored, the spent one would be sent again.
  EXPECT_EQ(oidc.requests()[1]["form"]["refresh_token"], rotated.refresh);
}

TEST(OAuthTokens, TheAnswersLifetimeAndSizeAreBounded) {
  Tokens t;
  OidcPeer oidc(t.ca, t.rt);
  struct Case {
    const char* shape;
    std::optional<std::uint64_t> expires_at;  // none: refused with `error`
    std::string error;
  };
  // "no-expiry" gives the kNoExpiry marker in place of a time. "long" is cut to 31'536'000
  // seconds, which is 365 days of 86'400 seconds. "edge" is still accepted with its normal hour,
  // while "huge" is refused for its size.
  const std::vector<Case> cases = {
      {"no-expiry", kNoExpiry, ""},
      {"long", kNow + 31'536'000, ""},
      {"edge", kNow + 3600, ""},
      {"huge", std::nullopt, "The OAuth endpoint response was too large."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.shape);
    Stored record = fresh_stored_credential(client_credentials(oidc.token_url(k.shape), "cc-basic", "basic"));
    record.client_secret = "cc-secret";
    ApiConnection c = t.save(connection_with(record.config), record);
    auto token = t.token(c);
    if (!k.expires_at) {
      ASSERT_FALSE(token.ok());
      EXPECT_EQ(token.error().message, k.error);
      // A refused answer must leave the record as it was saved, with no access token.
      EXPECT_EQ(t.stored(c).access, "") << "nothing stored";
      continue;
    }
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_EQ(t.stored(c).expires_at, *k.expires_at);
  }
  // A token without a lifetime is never renewed by time.
  Stored forever = fresh_stored_credential(client_credentials(oidc.token_url("no-expiry"), "cc-basic", "basic"));
  forever.client_secret = "cc-secret";
  ApiConnection c = t.save(connection_with(forever.config), forever);
  auto first = t.token(c);
  ASSERT_TRUE(first.ok());
  // The loop above has already left requests in the peer's list, so the count is compared with
  // itself before and after the jump in time, not with a fixed number.
  const std::size_t requests = oidc.requests().size();
  t.now = 18'000'000'000'000'000'000ull;
  EXPECT_EQ(t.token(c).value(), *first);
  EXPECT_EQ(oidc.requests().size(), requests);
}

// ---- answers a real server does not give, from a scripted TLS peer ----

qv::test::RawReply json_reply(std::string body) {
  return qv::test::RawReply::text(200, std::move(body), {{"Content-Type", "application/json"}});
}

TEST(OAuthTokens, TokenAnswersAreCheckedMemberByMember) {
  Tokens t;
  // The client checks the certificate against the host in the URL, so it has to be issued for
  // auth.test.
  const auto cert = t.ca.issue({"auth.test"});
  // The server's handler refers to this variable, so one server can play every case: the loop
  // assigns the next answer before it sends the request. It is declared before the server and
  // therefore outlives it.
  std::function<qv::test::RawReply(const qv::test::RawRequest&)> reply;
  qv::test::RawHttpServer server([&reply](const qv::test::RawRequest& r) { return reply(r); },
                             qv::test::RawTls{cert.cert_pem, cert.key_pem});
  const std::string url = "https://auth.test:" + std::to_string(server.port()) + "/token";
  // 32'768 bytes is the largest token accepted; this is one byte more. The two cases that use it
  // hold a reference, so it must outlive the table.
  const std::string big(32'769, 'a');
  struct Case {
    const char* name;
    std::function<qv::test::RawReply(const qv::test::RawRequest&)> reply;
    std::string error;  // empty: accepted
    std::uint64_t expires_at = 0;
  };
  // Each bad answer breaks one rule, and its message shows which check refused it. A lifetime of 0
  // is valid and gives kNow + 0. 3600.0 is refused although its value is whole, because it is not
  // written as an integer. An error member counts by its presence, so null beside a good token is
  // still a rejection.
  const std::vector<Case> cases = {
      {"a Bearer token in any case", [](auto&) { return json_reply(R"({"access_token":"a1","token_type":"bEaReR","expires_in":0})"); },
       "", kNow},
      {"no token type", [](auto&) { return json_reply(R"({"access_token":"a1"})"); },
       "The authorization server did not issue a Bearer token."},
      {"another token type", [](auto&) { return json_reply(R"({"access_token":"a1","token_type":"mac"})"); },
       "The authorization server did not issue a Bearer token."},
      {"not an object", [](auto&) { return json_reply(R"(["access_token"])"); },
       "The authorization server did not issue a Bearer token."},
      {"an error member, even null", [](auto&) { return json_reply(R"({"error":null,"access_token":"a1","token_type":"bearer"})"); },
       "The authorization server rejected the token request. Reconnect or review its scopes and client settings."},
      {"an empty access token", [](auto&) { return json_reply(R"({"access_token":"","token_type":"bearer"})"); },
       "The authorization server returned no usable access token."},
      {"a two-line access token", [](auto&) { return json_reply(R"({"access_token":"a\nb","token_type":"bearer"})"); },
       "The authorization server returned no usable access token."},
      {"an access token over 32,768 bytes",
       [&big](auto&) { return json_reply(R"({"token_type":"bearer","access_token":")" + big + R"("})"); },
       "The authorization server returned no usable access token."},
      {"a refresh token over 32,768 bytes",
       [&big](auto&) { return json_reply(R"({"token_type":"bearer","access_token":"a1","refresh_token":")" + big + R"("})"); },
       "The refresh credential is too large."},
      {"a fractional lifetime", [](auto&) { return json_reply(R"({"access_token":"a1","token_type":"bearer","expires_in":3600.0})"); },
       "The authorization server returned an invalid token lifetime."},
      {"a negative lifetime", [](auto&) { return json_reply(R"({"access_token":"a1","token_type":"bearer","expires_in":-1})"); },
       "The authorization server returned an invalid token lifetime."},
      {"a lifetime as text", [](auto&) { return json_reply(R"({"access_token":"a1","token_type":"bearer","expires_in":"60"})"); },
       "The authorization server returned an invalid token lifetime."},
      {"not JSON", [](auto&) { return json_reply("access_token=a1"); }, "The OAuth endpoint returned invalid JSON."},
      {"an error status", [](auto&) { return qv::test::RawReply::text(400, R"({"error":"invalid_grant"})"); },
       "OAuth endpoint returned HTTP 400. Reconnect or review the client configuration."},
      {"a redirect, not followed", [](auto&) { return qv::test::RawReply::redirect(302, "https://auth.test/elsewhere"); },
       "OAuth endpoint returned HTTP 302. Reconnect or review the client configuration."},
      {"no response", [](auto&) { return qv::test::RawReply().drop(); },
       "The OAuth token request failed. Credentials were omitted from diagnostics."},
      {"a body cut short",
       [](auto&) { return qv::test::RawReply().send(qv::test::raw_head(200, {{"Content-Length", "100"}}) + R"({"access_)").drop(); },
       "Could not read the OAuth endpoint response."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    reply = k.reply;
    Stored record = fresh_stored_credential(client_credentials(url, "cc-basic", "basic"));
    record.client_secret = "cc-secret";
    // Answers without a refresh token must not lose this one, since otherwise the next renewal
    // would have nothing to send.
    record.refresh = "old-refresh";
    // Calls the request step directly, without a saved row or stored credential, so the result is
    // the returned record alone. The scripted server does not look at the form, so a lone
    // grant_type is enough.
    auto fresh = run(t.rt, request_oauth_token({{"grant_type", "refresh_token"}}, record, t.services().network,
                                               Clock{[] { return kNow * 1000; }}));
    if (k.error.empty()) {
      ASSERT_TRUE(fresh.ok()) << fresh.error().message;
      EXPECT_EQ(fresh->access, "a1");
      EXPECT_EQ(fresh->refresh, "old-refresh") << "kept when the answer has none";
      EXPECT_EQ(fresh->expires_at, k.expires_at);
      EXPECT_EQ(fresh->client_secret, "cc-secret");
    } else {
      ASSERT_FALSE(fresh.ok());
      EXPECT_EQ(fresh.error().message, k.error);
    }
  }
}

TEST(OAuthTokens, TheFormAndBasicCredentialsAreFormEncoded) {
  Tokens t;
  const auto cert = t.ca.issue({"auth.test"});
  qv::test::RawHttpServer server([](const qv::test::RawRequest&) {
    return json_reply(R"({"access_token":"a1","token_type":"Bearer"})");
  }, qv::test::RawTls{cert.cert_pem, cert.key_pem});
  Config config = client_credentials("https://auth.test:" + std::to_string(server.port()) + "/token", "id with:colon",
                                     "basic");
  // Set only here, to show that the resource is appended to the form after the caller's own
  // fields.
  config.resource = "https://api.example.com/v1";
  Stored record = fresh_stored_credential(config);
  // Holds characters that mean something in a form, and "é", which becomes its two UTF-8 bytes,
  // %C3%A9.
  record.client_secret = "s&cret=~é";
  auto fresh = run(t.rt, request_oauth_token({{"grant_type", "client_credentials"}, {"scope", "a b"}}, record,
                                             t.services().network, Clock{}));
  ASSERT_TRUE(fresh.ok()) << fresh.error().message;
  // The answer has no expires_in, so the result does not depend on the clock, and a default one
  // will do.
  EXPECT_EQ(fresh->expires_at, kNoExpiry);
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].body, "grant_type=client_credentials&scope=a+b&resource=https%3A%2F%2Fapi.example.com%2Fv1");
  // Id and secret are encoded before they are joined. Basic credentials are split at the first
  // colon, so a raw colon in the id would move part of it into the secret; as %3A it cannot.
  EXPECT_EQ(requests[0].header("authorization"), "Basic " + base64_encode("id+with%3Acolon:s%26cret%3D%7E%C3%A9"));
  EXPECT_EQ(requests[0].header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(requests[0].header("accept"), "application/json");

  // Letters, digits and * - . _ stay as they are, a space becomes +, and everything else here
  // becomes a percent escape, including ~, which plain URL encoding usually keeps.
  EXPECT_EQ(form_encode_value("AZaz09*-._ ~+/%"), "AZaz09*-._+%7E%2B%2F%25");
}

TEST(OAuthTokens, RefusalsBeforeAnyRequest) {
  Tokens t;
  const std::string url = "https://auth.test:1/token";
  Config cc = client_credentials(url, "cc-basic", "basic");
  Config code = cc;
  code.grant = "authorization_code";
  code.authorization_url = "https://auth.test:1/auth";
  struct Case {
    const char* name;
    // Prepares the stored state and returns the connection handed to the call, which may differ
    // from the saved row. It runs inside the loop, so each case's state is made just before its
    // call.
    std::function<ApiConnection()> make;
    std::string error;
    bool loopback_passes = true;
  };
  const std::vector<Case> cases = {
      {"a connection no longer saved", [&] { return connection_with(cc); }, "This connection no longer exists."},
      {"a connection switched off",
       [&] {
         ApiConnection c = connection_with(cc);
         // The disabled copy is saved while the enabled one is returned. The refusal must
         // therefore come from comparing with the saved row, not from the caller's own flag.
         ApiConnection off = c;
         off.enabled = false;
         t.save(off);
         return c;
       },
       std::string(kConnectionChanged)},
      {"no OAuth settings",
       [&] {
         ApiConnection c = connection_with(cc);
         c.oauth.reset();
         return t.save(c);
       },
       "Configure OAuth in Settings first."},
      {"settings that fail their own check",
       [&] {
         Config bad = cc;
         bad.token_auth = "jwt";
         return t.save(connection_with(bad));
       },
       "Choose a supported OAuth client authentication method."},
      {"a sign-in running",
       [&] {
         ApiConnection c = t.save(connection_with(cc));
         // The entry is keyed by the connection's random id, so it blocks this connection and
         // leaves the other cases alone.
         SignIns().insert(c.id, SignIn{"attempt", std::make_shared<StopSignal>()});
         return c;
       },
       "Finish connecting this account in the browser first."},
      {"an expired token, no refresh token, authorization code",
       [&] {
         Stored s = fresh_stored_credential(code);
         s.access = "old";
         // No seconds are left and no refresh token is stored. An authorization code grant cannot
         // get a new token without the user, unlike client credentials.
         s.expires_at = kNow;
         return t.save(connection_with(code), s);
       },
       "Connect this OAuth account in Settings first."},
      {"a client secret missing",
       [&] { return t.save(connection_with(cc), fresh_stored_credential(cc)); },
       "Enter the OAuth client secret in Settings first."},
      {"an authority on a private address",
       [&] {
         Config local = cc;
         local.token_url = "https://127.0.0.1:1/token";
         Stored s = fresh_stored_credential(local);
         s.client_secret = "x";
         return t.save(connection_with(local), s);
       },
       "Local and private web addresses cannot be read.", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ApiConnection c = k.make();
    TokenServices services = t.services();
    // Changes this case's copy of the services; the next case starts from loopback_network()
    // again.
    services.network.allow_loopback = k.loopback_passes;
    auto token = run(t.rt, connector_oauth_token(c, services));
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message, k.error);
  }
}

TEST(OAuthTokens, NothingIsStoredWhenTheSignInChangedWhileTheRequestWasOut) {
  Tokens t;
  const auto cert = t.ca.issue({"auth.test"});
  // Called by the server between receiving the request and answering it, so the change lands while
  // the token call is waiting. The answer itself is good, and a refusal can only come from the
  // check made before saving.
  std::function<void()> meanwhile;
  qv::test::RawHttpServer server([&](const qv::test::RawRequest&) {
    meanwhile();
    return json_reply(R"({"access_token":"new-access","token_type":"Bearer","expires_in":3600})");
  }, qv::test::RawTls{cert.cert_pem, cert.key_pem});
  struct Case {
    const char* name;
    std::function<void(Tokens&, const ApiConnection&)> meanwhile;
    std::string error;
    std::function<void(const std::optional<std::string>&)> left;  // checks the stored text afterwards
  };
  const std::vector<Case> cases = {
      {"a disconnect",
       [](Tokens& t, const ApiConnection& c) {
         // Raising the revision tells the waiting call that its record is out of date; the
         // deletion then shows whether that call would write the record back.
         bump_oauth_revision(c.id);
         delete_chunked_credential(t.l.credentials, stored_credential_name(c.id));
       },
       "OAuth was disconnected or changed while refreshing. No credential was saved.",
       [](const std::optional<std::string>& text) { EXPECT_FALSE(text.has_value()) << "the credential stays deleted"; }},
      {"a new client secret",
       [](Tokens& t, const ApiConnection& c) {
         Stored replaced = fresh_stored_credential(*c.oauth);
         replaced.client_secret = "entered-meanwhile";
         // The new record is saved before the revision is raised, and it must survive: the waiting
         // call still holds the old secret and would overwrite it.
         ASSERT_TRUE(save_stored_credential(t.l.credentials, c.id, replaced).ok());
         bump_oauth_revision(c.id);
       },
       "OAuth was disconnected or changed while refreshing. No credential was saved.",
       [](const std::optional<std::string>& text) {
         ASSERT_TRUE(text.has_value());
         EXPECT_NE(text->find("entered-meanwhile"), std::string::npos) << "the save's record stays";
       }},
      {"edited OAuth settings",
       [](Tokens&, const ApiConnection& c) {
         // Here the row changes while the credential and its revision stay, so another check has
         // to catch it, with its own message.
         ApiConnection edited = c;
         edited.oauth->scopes = {"other"};
         ASSERT_TRUE(write_connection_row(edited).ok());
       },
       std::string(kConnectionChanged),
       [](const std::optional<std::string>& text) {
         ASSERT_TRUE(text.has_value());
         EXPECT_NE(text->find("cc-secret"), std::string::npos) << "the record as it was";
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    Stored record =
        fresh_stored_credential(client_credentials("https://auth.test:" + std::to_string(server.port()) + "/token",
                                                   "cc-basic", "basic"));
    record.client_secret = "cc-secret";
    ApiConnection c = t.save(connection_with(record.config), record);
    // Captures the case and the connection by reference. Both stay alive during the request
    // because the next line blocks until the call ends.
    meanwhile = [&] { k.meanwhile(t, c); };
    auto token = t.token(c);
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.error().message, k.error);
    // Reads the raw stored text, so that a deleted credential shows as no value and a leaked token
    // can be found in whatever field it was written to.
    auto text = read_chunked_credential(t.l.credentials, stored_credential_name(c.id));
    if (text) {
      EXPECT_EQ(text->find("new-access"), std::string::npos) << "the new token was not stored";
    }
    k.left(text);
  }
}

TEST(OAuthTokens, ConcurrentCallsShareOneRequest) {
  Tokens t;
  const auto cert = t.ca.issue({"auth.test"});
  // Each answer carries its number, so a second request would show both in the count and as
  // "access-2" in some caller's result.
  std::atomic<int> issued = 0;
  qv::test::RawHttpServer server([&](const qv::test::RawRequest&) {
    const int n = ++issued;
    return json_reply(R"({"access_token":"access-)" + std::to_string(n) + R"(","token_type":"Bearer","expires_in":3600})");
  }, qv::test::RawTls{cert.cert_pem, cert.key_pem});
  Stored record = fresh_stored_credential(
      client_credentials("https://auth.test:" + std::to_string(server.port()) + "/token", "cc-basic", "basic"));
  record.client_secret = "cc-secret";
  record.access = "expired";
  // No time is left on the stored token, so each of the four calls finds it due for renewal.
  record.expires_at = kNow;
  ApiConnection c = t.save(connection_with(record.config), record);
  std::vector<std::future<Result<std::string>>> calls;
  // All four are started before the first result is awaited, so they can overlap on the runtime's
  // two threads. Waiting inside this loop would run them one after another, and the later ones
  // would just find the stored token.
  for (int i = 0; i < 4; ++i) calls.push_back(asio::co_spawn(t.rt.executor(), connector_oauth_token(c, t.services()), asio::use_future));
  for (auto& call : calls) {
    auto token = call.get();
    ASSERT_TRUE(token.ok()) << token.error().message;
    EXPECT_EQ(*token, "access-1");
  }
  EXPECT_EQ(issued.load(), 1);
}

}  // namespace
}  // namespace qv::connectors::oauth
