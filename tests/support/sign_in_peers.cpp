/*
 * Plays both ends of a sign-in over plain loopback HTTP. An authorize request stores what it was
 * sent under a fresh code and redirects with that code; the token request must then present the
 * code with matching values before it gets a signed ID token. The recorded forms, queries, codes
 * and poll count are shared under one mutex, while the scripted public fields are read as they
 * stand. On the browser side, a small raw client follows the redirect. The form and base64url
 * helpers serve both ends.
 */
#include "tests/support/sign_in_peers.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

namespace qv::test {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Gives the number as big-endian bytes without leading zeros, the form a JWK wants before
// base64url. OpenSSL allocates `bn` because it starts null, so it is freed here. The usual
// exponent 65537 gives the bytes 01 00 01, which b64url turns into "AQAB".
std::string bn_bytes(EVP_PKEY* key, const char* name) {
  BIGNUM* bn = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &bn)) throw std::runtime_error("no RSA parameter");
  std::string out(static_cast<std::size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(bn);
  return out;
}

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes form encoding: '+' is a space and "%2F" is 2 * 16 + 15 = 47, a slash. A '%' without two
// hex digits after it is kept as it stands.
std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') out += ' ';
    else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else out += s[i];
  }
  return out;
}

// Escapes everything but the URL's unreserved characters, so a space becomes "%20" and not '+'.
// The loop variable is unsigned so that a byte such as 0xC3 prints as "%C3" and fits the four-byte
// buffer with its terminator.
std::string encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else {
      char buf[4];
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

struct Url {
  std::string host;
  int port = 80;
  std::string target;
};

Url split_url(const std::string& url) {
  if (!url.starts_with("http://")) throw std::runtime_error("not an http URL: " + url);
  std::string rest = url.substr(7);
  auto slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  auto colon = authority.rfind(':');
  u.host = authority.substr(0, colon);
  if (colon != std::string::npos) u.port = std::stoi(authority.substr(colon + 1));
  return u;
}

// The PKCE S256 challenge of a verifier: the 32 raw digest bytes, not their hex form, encoded to
// 43 characters.
std::string sha256_b64url(std::string_view text) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  return b64url(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

}  // namespace

std::string b64url(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int s : {18, 12, 6, 0}) out += kAlphabet[(v >> s) & 63];
  }
  // Leftover bytes are written without '=' padding, as JWTs and PKCE require: one byte gives two
  // characters ("M" is "TQ") and two give three ("Ma" is "TWE").
  if (bytes.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    for (int s : {18, 12}) out += kAlphabet[(v >> s) & 63];
  } else if (bytes.size() - i == 2) {
    unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
    for (int s : {18, 12, 6}) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

TestRsaKey::TestRsaKey(int bits) {
  key_ = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (!key_) throw std::runtime_error("RSA key generation failed");
}

TestRsaKey::~TestRsaKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// The signature is RSA with SHA-256 whatever the header's "alg" says, so a test can send a header
// that disagrees with it. It covers the encoded text "header.payload", not the JSON itself.
std::string TestRsaKey::sign(const Json& header, const Json& claims) const {
  std::string message = b64url(header.dump()) + "." + b64url(claims.dump());
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  std::size_t len = 0;
  EVP_DigestSignInit(md, nullptr, EVP_sha256(), nullptr, static_cast<EVP_PKEY*>(key_));
  // With no output buffer this call only reports the largest signature size; the second call signs
  // and sets the real length, to which the string is then cut.
  EVP_DigestSign(md, nullptr, &len, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  std::string sig(len, '\0');
  EVP_DigestSign(md, reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(message.data()), message.size());
  sig.resize(len);
  EVP_MD_CTX_free(md);
  return message + "." + b64url(sig);
}

Json TestRsaKey::jwk(const std::string& kid) const {
  auto* key = static_cast<EVP_PKEY*>(key_);
  return Json{{"kty", "RSA"}, {"kid", kid}, {"n", b64url(bn_bytes(key, OSSL_PKEY_PARAM_RSA_N))},
              {"e", b64url(bn_bytes(key, OSSL_PKEY_PARAM_RSA_E))}};
}

// A pair without '=' gets an empty value: "a=1&b" gives ("a", "1") and ("b", ""). Splitting comes
// before decoding, so an escaped '&' or '=' stays inside its value.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    auto eq = pair.find('=');
    out.emplace_back(decode(pair.substr(0, eq)), eq == std::string_view::npos ? "" : decode(pair.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    text.remove_prefix(amp + 1);
  }
  return out;
}

// The first pair of that name wins; nullopt tells a missing name from an empty value.
std::optional<std::string> form_value(const std::vector<std::pair<std::string, std::string>>& form,
                                      std::string_view name) {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return std::nullopt;
}

SignInPeer::SignInPeer() {
  server_ = std::make_unique<RawHttpServer>([this](const RawRequest& r) { return handle(r); });
}

// The server's handler captures this peer, so the server goes before the members the handler uses.
SignInPeer::~SignInPeer() { server_.reset(); }

std::string SignInPeer::base() const { return "http://127.0.0.1:" + std::to_string(server_->port()); }

// Gives a copy made under the lock, so a test can look at it while requests still come in.
std::vector<std::vector<std::pair<std::string, std::string>>> SignInPeer::token_forms() const {
  std::lock_guard lock(mu_);
  return token_forms_;
}

std::vector<std::string> SignInPeer::authorize_queries() const {
  std::lock_guard lock(mu_);
  return authorize_queries_;
}

// Routes by path with the query cut off, mostly by its ending, so a service's own prefix may come
// before it. The built-in routes are tried first, so `api` sees only what they leave. The mutex is
// not held when calling token(), which locks it itself and would deadlock otherwise.
RawReply SignInPeer::handle(const RawRequest& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  const std::string query = r.target.find('?') == std::string::npos ? "" : r.target.substr(r.target.find('?') + 1);
  auto ends = [&](std::string_view tail) { return path.size() >= tail.size() && path.ends_with(tail); };
  if (r.method == "GET" && path == "/.well-known/jwks.json")
    return RawReply::text(200, (jwks ? *jwks : Json{{"keys", Json::array({key.jwk(kid)})}}).dump(),
                          {{"content-type", "application/json"}});
  if (ends("/device/code") || ends("/device_authorization") || ends("/device/authorization/"))
    return RawReply::text(200, device_answer.dump(), {{"content-type", "application/json"}});
  if (ends("/oauth/token") || ends("/access_token") || ends("/device/token/") || path == "/token") return token(r);
  if (r.method == "GET" && ends("/authorize")) {
    auto form = parse_form(query);
    std::string code;
    {
      std::lock_guard lock(mu_);
      authorize_queries_.push_back(query);
      code = "code-" + std::to_string(next_code_++);
      Issued issued{form_value(form, "client_id").value_or(""), form_value(form, "redirect_uri").value_or(""),
                    form_value(form, "code_challenge").value_or(""), form_value(form, "nonce").value_or(""),
                    form_value(form, "resource")};
      // The code then belongs to the client named in the callback: the token request must send
      // that id, and it becomes the default "aud".
      if (callback_client_id) issued.client_id = *callback_client_id;
      codes_.emplace_back(code, std::move(issued));
    }
    std::string location = form_value(form, "redirect_uri").value_or("") + "?code=" + encode(code) +
                           "&state=" + encode(form_value(form, "state").value_or(""));
    if (callback_client_id) location += "&client_id=" + encode(*callback_client_id);
    return RawReply::redirect(302, location);
  }
  if (api) return api(r);
  return RawReply::text(404, "{}");
}

RawReply SignInPeer::token(const RawRequest& r) {
  auto form = parse_form(r.body);
  std::lock_guard lock(mu_);
  // Recorded before any check, so refused requests show up in token_forms() too.
  token_forms_.push_back(form);
  const std::string grant = form_value(form, "grant_type").value_or("");
  auto json = [](int status, const Json& body) {
    return RawReply::text(status, body.dump(), {{"content-type", "application/json"}});
  };
  if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
    // Each poll uses up one scripted answer; with two scripted, the third poll gets the access
    // token.
    if (polls_seen_ < device_polls.size()) {
      auto [status, body] = device_polls[polls_seen_++];
      return json(status, body);
    }
    ++polls_seen_;
    return json(200, Json{{"access_token", "device-access"}, {"token_type", "bearer"}});
  }
  if (grant == "refresh_token")
    return json(200, Json{{"access_token", "refreshed-access"}, {"expires_in", 3600}});
  if (grant != "authorization_code") return json(400, Json{{"error", "unsupported_grant_type"}});
  const std::string code = form_value(form, "code").value_or("");
  auto it = std::find_if(codes_.begin(), codes_.end(), [&](const auto& c) { return c.first == code; });
  if (it == codes_.end()) return json(400, Json{{"error", "invalid_grant"}, {"error_description", "unknown code"}});
  // Copied because the erase ends the stored entry. Erasing before the checks makes a code good
  // for one attempt, even one that fails below.
  const Issued issued = it->second;
  codes_.erase(it);
  if (form_value(form, "client_id") != issued.client_id) return json(401, Json{{"error", "invalid_client"}});
  if (form_value(form, "redirect_uri") != issued.redirect_uri) return json(400, Json{{"error", "invalid_grant"}});
  auto verifier = form_value(form, "code_verifier");
  if (!verifier || sha256_b64url(*verifier) != issued.challenge) return json(400, Json{{"error", "invalid_grant"}});
  // The resource must have been sent both in the authorization request and here; with no expected
  // resource neither is looked at.
  if (expected_resource && (form_value(form, "resource") != expected_resource || issued.resource != expected_resource))
    return json(400, Json{{"error", "invalid_target"}});
  Json claims = id_claims;
  // Claims set by the test win, which lets it send a wrong nonce or audience on purpose.
  if (!claims.contains("nonce")) claims["nonce"] = issued.nonce;
  if (!claims.contains("aud")) claims["aud"] = issued.client_id;
  Json answer = {{"access_token", "browser-access"}, {"refresh_token", "browser-refresh"}, {"expires_in", 3600},
                 {"scope", scope}};
  answer["id_token"] = key.sign(Json{{"alg", alg}, {"kid", kid}, {"typ", "JWT"}}, claims);
  return json(200, answer);
}

std::string raw_exchange(int port, const std::string& bytes) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)});
  if (!bytes.empty()) asio::write(socket, asio::buffer(bytes));
  std::string out;
  boost::system::error_code ec;
  char buf[4096];
  for (;;) {
    std::size_t n = socket.read_some(asio::buffer(buf), ec);
    // The peer's close ends the loop here as an error code, and what had arrived is still
    // returned; a failed connect or write throws instead.
    if (ec) break;
    out.append(buf, n);
    // A kept-alive answer with a length is whole once its body has come.
    auto head_end = out.find("\r\n\r\n");
    if (head_end == std::string::npos) continue;
    std::string head = out.substr(0, head_end);
    // Header names may come in any case, so a lowered copy is searched and `out` keeps the
    // original bytes.
    for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto cl = head.find("\r\ncontent-length:");
    if (cl == std::string::npos) continue;
    std::size_t length = std::stoul(head.substr(cl + 17));
    // The 4 is the blank line's "\r\n\r\n": a head ending at offset 60 with a length of 20 is
    // whole at 84 bytes. Without a length, reading goes on until the close.
    if (out.size() >= head_end + 4 + length) break;
  }
  return out;
}

std::string http_get_raw(const std::string& url) {
  Url u = split_url(url);
  // "Connection: close" asks the peer to hang up, which is what ends the read when the answer
  // carries no length.
  return raw_exchange(u.port, "GET " + u.target + " HTTP/1.1\r\nHost: " + u.host + "\r\nConnection: close\r\n\r\n");
}

std::string follow_authorize(const std::string& authorize_url) {
  std::string answer = http_get_raw(authorize_url);
  auto at = answer.find("\r\nLocation: ");
  if (at == std::string::npos) at = answer.find("\r\nlocation: ");
  if (at == std::string::npos) throw std::runtime_error("no redirect: " + answer);
  // The search starts past the line break that opens the match, or it would find that one again.
  auto end = answer.find("\r\n", at + 2);
  std::string location = answer.substr(at + 12, end - at - 12);
  // The redirect names localhost or 127.0.0.1; both are this machine's loopback.
  if (location.starts_with("http://localhost:")) location = "http://127.0.0.1:" + location.substr(17);
  return http_get_raw(location);
}

}  // namespace qv::test
