#pragma once
// Loopback peers of the sign-in services: one authorization server that checks the PKCE
// verifier, the state's round trip, the client and the `resource` at its token endpoint,
// mints RS256 ID tokens with a key made for the run and serves its key set; a device-code
// endpoint whose token answers are scripted; and, on the same port, whatever API answers a
// test scripts (account chat routes, Code Assist). A fake browser follows an authorization
// URL to the loopback callback, so no real browser is needed.
//
// Thread safety: every public member may be called from any thread.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/core/json.h"
#include "tests/support/raw_http_server.h"

namespace qv::test {

// An RSA key pair made at construction (OpenSSL), signing RS256 tokens.
class TestRsaKey {
 public:
  explicit TestRsaKey(int bits = 2048);
  ~TestRsaKey();
  TestRsaKey(const TestRsaKey&) = delete;
  TestRsaKey& operator=(const TestRsaKey&) = delete;
  // "header.payload.signature", each part base64url; the header's "alg" as given.
  std::string sign(const Json& header, const Json& claims) const;
  // {"kty":"RSA","kid":kid,"n":..,"e":..}
  Json jwk(const std::string& kid) const;

 private:
  void* key_ = nullptr;
};

std::string b64url(std::string_view bytes);

// Form pairs of an urlencoded body or query, decoded, in order.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text);
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& form,
                                      std::string_view name);

class SignInPeer {
 public:
  SignInPeer();
  ~SignInPeer();

  std::string base() const;  // "http://127.0.0.1:{port}", also the ID tokens' issuer
  RawHttpServer& server() { return *server_; }

  // Authorization: a GET of /authorize redirects to its redirect_uri with a fresh code and
  // the state as sent; with `callback_client_id` set, a "client_id" pair too.
  std::optional<std::string> callback_client_id;
  // Expected at the token endpoint along with the code's own client, redirect and verifier.
  std::optional<std::string> expected_resource;
  // The ID token's claims ("nonce" and "aud" are filled from the authorization unless set).
  Json id_claims = Json::object();
  std::string kid = "test-key";
  std::string alg = "RS256";
  std::string scope = "openid chatgpt.tokens.use.direct";
  // The key set served; empty: the run key's entry under `kid`.
  std::optional<Json> jwks;
  TestRsaKey key;

  // Device codes: the answer of POST /device/code, then one scripted answer per poll
  // (status, JSON body); past the script, success.
  Json device_answer = Json{{"device_code", "dev-1"}, {"user_code", "WXYZ-1234"},
                            {"verification_uri", "https://example.invalid/device"}, {"interval", 1},
                            {"expires_in", 900}};
  std::vector<std::pair<int, Json>> device_polls;

  // Every other request.
  std::function<RawReply(const RawRequest&)> api;

  // Every form posted to /token, in order.
  std::vector<std::vector<std::pair<std::string, std::string>>> token_forms() const;
  std::vector<std::string> authorize_queries() const;

 private:
  RawReply handle(const RawRequest& request);
  RawReply token(const RawRequest& request);

  struct Issued {
    std::string client_id;
    std::string redirect_uri;
    std::string challenge;
    std::string nonce;
    std::optional<std::string> resource;
  };
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Issued>> codes_;
  std::vector<std::vector<std::pair<std::string, std::string>>> token_forms_;
  std::vector<std::string> authorize_queries_;
  std::size_t polls_seen_ = 0;
  int next_code_ = 1;
  std::unique_ptr<RawHttpServer> server_;
};

// One HTTP/1.1 GET to `url` (http only) over a fresh connection: the whole answer as bytes.
std::string http_get_raw(const std::string& url);
// Sends `bytes` (possibly nothing) on a fresh connection to 127.0.0.1:port and reads until
// the peer closes: the answer bytes ("" when it closed without one).
std::string raw_exchange(int port, const std::string& bytes);

// Follows an authorization URL: asks the authorization server, then takes its redirect to
// the loopback callback. Gives the callback's raw answer.
std::string follow_authorize(const std::string& authorize_url);

}  // namespace qv::test
