// The webhook bearer tokens of Google Chat and the Bot Framework: RS256 tokens minted here
// with a real RSA key, checked against a key set served under a platform's real host name
// from loopback over TLS with a test authority.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <memory>

#include "app/async/runtime.h"
#include "app/channels/ingress/bearer.h"
#include "app/core/base64.h"
#include "tests/channels/channel_fixture.h"
#include "tests/channels/webhooks/signing_key.h"
#include "tests/support/served_hosts.h"
#include "tests/support/temp_dir.h"

namespace qv::channels {
namespace {

using namespace std::chrono_literals;
using test_support::run_on;
using test_support::SigningKey;

constexpr std::int64_t kNow = 1'800'000'000;

const SigningKey& key_a() {
  static SigningKey* k = new SigningKey;
  return *k;
}
const SigningKey& key_b() {
  static SigningKey* k = new SigningKey;
  return *k;
}

Json header(Json kid = "a") {
  Json h = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (!kid.is_null()) h["kid"] = kid;
  return h;
}
Json claims(Json exp = kNow + 3600, Json nbf = nullptr) {
  Json c = {{"iss", "https://api.botframework.com"}, {"aud", "app"}, {"exp", exp}};
  if (!nbf.is_null()) c["nbf"] = nbf;
  return c;
}

std::string error_of(const Result<Json>& r) { return r ? std::string() : r.error().message; }

TEST(BearerTokens, EachTokenIsAcceptedOrRefusedForItsReason) {
  const Json keys = {{"keys", Json::array({key_b().jwk("b"), key_a().jwk("a")})}};
  const std::string good = key_a().token(header(), claims());
  const auto dot = good.find('.');
  const std::string data = good.substr(0, good.rfind('.'));
  // A fourth part whose signature holds over all three before it: its claims are not the
  // ones the signature was meant for.
  const std::string four_data = data + "." + base64url_encode(claims().dump());
  const std::string four = four_data + "." + base64url_encode(key_a().sign(four_data));
  Json other_audience = claims();
  other_audience["aud"] = "another-app";
  const std::string tampered = good.substr(0, dot) + "." + base64url_encode(other_audience.dump()) + good.substr(good.rfind('.'));

  struct Case {
    const char* name;
    std::string token;
    Json keys;
    std::string error;  // empty: accepted
  } cases[] = {
      {"good", good, keys, ""},
      {"no kid takes the first key", key_b().token(header(nullptr), claims()), keys, ""},
      {"a numeric kid counts as none", key_b().token(header(7), claims()), keys, ""},
      {"padded and blank-framed key parts", good,
       Json{{"keys", Json::array({Json{{"kid", "a"}, {"n", " " + key_a().jwk("a")["n"].get<std::string>() + "== "},
                                       {"e", key_a().jwk("a")["e"]}}})}},
       ""},
      {"expired 299 s ago", key_a().token(header(), claims(kNow - 299)), keys, ""},
      {"expired 301 s ago", key_a().token(header(), claims(kNow - 301)), keys, "The request token has expired."},
      {"valid in 299 s", key_a().token(header(), claims(kNow + 3600, kNow + 299)), keys, ""},
      {"valid in 301 s", key_a().token(header(), claims(kNow + 3600, kNow + 301)), keys, "The request token is not valid yet."},
      {"nbf as text is ignored", key_a().token(header(), claims(kNow + 3600, "later")), keys, ""},
      {"exp as a fraction", key_a().token(header(), claims(1.7e9)), keys, "The request token has no expiry."},
      {"exp as text", key_a().token(header(), claims("1900000000")), keys, "The request token has no expiry."},
      {"no exp", key_a().token(header(), Json{{"aud", "app"}}), keys, "The request token has no expiry."},
      {"unknown kid", key_a().token(header("c"), claims()), keys, "The request token was signed with an unknown key."},
      {"empty key set", good, Json{{"keys", Json::array()}}, "The request token was signed with an unknown key."},
      {"no keys array", good, Json{{"key", Json::array()}}, "The signing keys are unavailable."},
      {"signed by another key", key_b().token(header("a"), claims()), keys, "The request token signature is invalid."},
      {"claims changed after signing", tampered, keys, "The request token signature is invalid."},
      {"alg none", key_a().token(Json{{"alg", "none"}, {"kid", "a"}}, claims()), keys, "The request token is not RS256."},
      {"alg HS256", key_a().token(Json{{"alg", "HS256"}, {"kid", "a"}}, claims()), keys, "The request token is not RS256."},
      {"header not JSON", base64url_encode("{") + good.substr(dot), keys, "The request token is not RS256."},
      {"four parts", four, keys, "The request token is malformed."},
      {"two parts", data, keys, "The request token is malformed."},
      {"bad signature encoding", data + ".***", keys, "The request token is malformed."},
      {"a key without n", good, Json{{"keys", Json::array({Json{{"kid", "a"}, {"e", "AQAB"}}})}}, "A signing key is malformed."},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(verify_rs256_jwt(c.token, c.keys, kNow)), c.error) << c.name;
  EXPECT_EQ(verify_rs256_jwt(good, keys, kNow)->at("aud"), "app");
}

// A token from PyJWT (python3-jwt), minted with the key's PEM.
std::string pyjwt_token(const std::string& pem, const char* algorithm, const char* kid, const Json& claims) {
  test::TempDir dir;
  const auto key = dir / "key.pem";
  std::ofstream(key) << pem;
  const std::string command = fmt::format("/usr/bin/python3 '{}' '{}' {} '{}' '{}'",
                                          test::source_path("tests/channels/webhooks/mint_jwt.py").string(),
                                          key.string(), algorithm, kid, claims.dump());
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << command;
  }
  return out;
}

TEST(BearerTokens, TokensOfAnotherImplementationAreReadAlike) {
  const Json keys = {{"keys", Json::array({key_a().jwk("a")})}};
  const std::string pem = key_a().private_pem();
  struct Case {
    const char* name;
    std::string token;
    std::string error;
  } cases[] = {
      {"good", pyjwt_token(pem, "RS256", "a", claims()), ""},
      {"expired", pyjwt_token(pem, "RS256", "a", claims(kNow - 301)), "The request token has expired."},
      {"not yet valid", pyjwt_token(pem, "RS256", "a", claims(kNow + 3600, kNow + 301)), "The request token is not valid yet."},
      {"another kid", pyjwt_token(pem, "RS256", "b", claims()), "The request token was signed with an unknown key."},
      {"signed by another key", pyjwt_token(key_b().private_pem(), "RS256", "a", claims()),
       "The request token signature is invalid."},
      {"HS256 with a shared secret", pyjwt_token("shared secret", "HS256", "a", claims()),
       "The request token is not RS256."},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.token.empty()) << c.name;
    EXPECT_EQ(error_of(verify_rs256_jwt(c.token, keys, kNow)), c.error) << c.name;
  }
}

// The Bot Framework's key set host, answering with the script's status and body.
struct KeysPeer {
  KeysPeer() {
    auto served = test::serve_hosts(ca, {"login.botframework.com"}, [this](const test::RawRequest&) {
      std::lock_guard lock(mu);
      return test::RawReply::text(status, body.dump(), {{"Content-Type", "application/json"}});
    });
    server = std::move(served.server);
    options = std::move(served.options);
  }
  void answer(int s, Json b) {
    std::lock_guard lock(mu);
    status = s;
    body = std::move(b);
  }
  test::TestCa ca;
  std::unique_ptr<test::RawHttpServer> server;
  http::HttpClientOptions options;
  std::mutex mu;
  int status = 200;
  Json body;
};

class KeySetFetch : public ::testing::Test {
 protected:
  ~KeySetFetch() override { runtime.shutdown(5s); }
  std::string verify(const std::string& token) {
    return error_of(run_on(runtime, verify_webhook_token(cache, token, kAddress, kNow, peer.options)));
  }
  static constexpr const char* kAddress = "https://login.botframework.com/v1/.well-known/keys";
  AsyncRuntime runtime{1, 1};
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + 1000h;
  JwksCache cache{[this] { return now; }};
  KeysPeer peer;
};

TEST_F(KeySetFetch, AKeyRotationIsPickedUpWithOneRefetchAMinuteAtMost) {
  peer.answer(200, Json{{"keys", Json::array({key_a().jwk("a")})}});
  EXPECT_EQ(verify(key_a().token(header("a"), claims())), "");
  EXPECT_EQ(verify(key_a().token(header("a"), claims())), "");
  EXPECT_EQ(cache.downloads(), 1u);

  // The platform rotates to key b: the first token signed with it refetches once.
  peer.answer(200, Json{{"keys", Json::array({key_b().jwk("b")})}});
  now += 61s;
  EXPECT_EQ(verify(key_b().token(header("b"), claims())), "");
  EXPECT_EQ(cache.downloads(), 2u);
  // A stream of unknown keys downloads no more than once a minute.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(verify(key_b().token(header("z"), claims())), "The request token was signed with an unknown key.");
  EXPECT_EQ(cache.downloads(), 2u);
  now += 61s;
  EXPECT_EQ(verify(key_b().token(header("z"), claims())), "The request token was signed with an unknown key.");
  EXPECT_EQ(cache.downloads(), 3u);
  // A good set is reused for 21,600 s.
  now += 21599s;
  EXPECT_EQ(verify(key_b().token(header("b"), claims())), "");
  EXPECT_EQ(cache.downloads(), 3u);
  now += 2s;
  EXPECT_EQ(verify(key_b().token(header("b"), claims())), "");
  EXPECT_EQ(cache.downloads(), 4u);
}

TEST_F(KeySetFetch, AFailedOrEmptyAnswerIsNotKept) {
  const std::string token = key_a().token(header("a"), claims());
  struct Case {
    int status;
    Json body;
    const char* error;
  } cases[] = {
      {503, Json{{"keys", Json::array({key_a().jwk("a")})}}, "Could not fetch the signing keys."},
      {404, Json{{"error", "not found"}}, "Could not fetch the signing keys."},
      {200, Json{{"error", "maintenance"}}, "The signing keys are unavailable."},
  };
  for (const auto& c : cases) {
    peer.answer(c.status, c.body);
    EXPECT_EQ(verify(token), c.error) << c.status;
    // The platform is well again: the very next call fetches and passes.
    peer.answer(200, Json{{"keys", Json::array({key_a().jwk("a")})}});
    EXPECT_EQ(verify(token), "") << c.status;
    now += 21601s;
  }
}

TEST(BearerTokenParts, OnlyThreePartsSplit) {
  const std::string good = key_a().token(header("k1"), claims());
  EXPECT_TRUE(split_jwt(good));
  EXPECT_EQ(jwt_kid(good), "k1");
  EXPECT_EQ(jwt_kid(key_a().token(header(5), claims())), std::nullopt);
  EXPECT_FALSE(split_jwt(good + ".x"));
  EXPECT_FALSE(split_jwt("a.b"));
  EXPECT_FALSE(split_jwt(""));
}

}  // namespace
}  // namespace qv::channels
