/*
 * Turns a pasted service account key into a Google access token. The key text is checked first,
 * then the cache is asked; only on a miss is the private key decoded, a JWT signed with it and
 * exchanged at Google's token address. A token is stored only after a complete, successful answer.
 * Error sentences matter beyond their wording, because the channel's frame in chat.cpp recognises
 * several by their beginning.
 */
#include "app/channels/googlechat/token.h"

#include <fmt/format.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

#include "app/channels/common/platform_client.h"
#include "app/channels/net/http_call.h"
#include "app/core/base64.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::googlechat {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAdapter = "googlechat";
// Margin for the cache lookup, so that a token about to expire is not handed to a send that still
// has several pieces to post.
constexpr auto kReuseMargin = 300s;

struct ServiceAccountKey {
  std::string client_email;
  std::string private_key;
  // May be missing from the key; the JWT then carries no "kid" and the cache key gets an empty
  // part.
  std::optional<std::string> private_key_id;
};

// Checks the shape only: JSON, the right type, an "@" in the email and a PEM marker. Whether the
// private key can be decoded shows later, in read_private_key.
Result<ServiceAccountKey> read_key(const std::string& text) {
  const Json key = parse_json_or_discarded(text);
  if (key.is_discarded()) return fail("Paste the whole service account JSON key file.");
  // contains() must come before the lookup, because operator[] on a const object requires the key
  // to exist.
  if (!key.is_object() || !key.contains("type") || key["type"] != "service_account")
    return fail("This JSON is not a service account key. Create a key under IAM → Service accounts → Keys.");
  const auto text_at = [&key](const char* name) -> std::optional<std::string> {
    if (!key.contains(name) || !key[name].is_string()) return std::nullopt;
    return key[name].get<std::string>();
  };
  auto email = text_at("client_email");
  if (!email || email->find('@') == std::string::npos) return fail("The service account key has no client_email.");
  auto pem = text_at("private_key");
  if (!pem || pem->find("PRIVATE KEY") == std::string::npos) return fail("The service account key has no private_key.");
  return ServiceAccountKey{std::move(*email), std::move(*pem), text_at("private_key_id")};
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// The PEM body as bytes: escaped line breaks made real, marker lines dropped, the rest joined.
Result<Pkey> read_private_key(std::string pem) {
  // JSON parsing has already resolved ordinary escapes, so this handles keys that were escaped
  // twice. Two characters become one, and the search resumes just behind the new line break.
  for (std::size_t at = pem.find("\\n"); at != std::string::npos; at = pem.find("\\n", at + 1)) pem.replace(at, 2, "\n");
  std::string body;
  for (std::size_t start = 0; start <= pem.size();) {
    // Without a further line break `end` is the text's size, so `start` moves one past it and the
    // loop stops after the last line.
    const std::size_t end = std::min(pem.find('\n', start), pem.size());
    const std::string_view line = std::string_view(pem).substr(start, end - start);
    if (!line.starts_with("-----")) body += trim(line);
    start = end + 1;
  }
  const auto der = base64_decode(body);
  if (!der) return fail("The private key is not a PEM key.");
  // d2i advances the pointer it is given, so it gets this separate one while `der` keeps owning
  // the bytes.
  const auto* bytes = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &bytes, static_cast<long>(der->size())), PKCS8_PRIV_KEY_INFO_free);
  // The converted key is a new object with its own owner, independent of `info`. A PEM headed
  // "BEGIN RSA PRIVATE KEY" passes the text check in read_key but fails here, as its content is
  // not PKCS#8.
  Pkey key(info ? EVP_PKCS82PKEY(info.get()) : nullptr);
  if (!key || EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA) return fail("The private key is not a PKCS#8 RSA key.");
  return key;
}

// Signs in two steps: a call with a null buffer asks for the largest possible size, the second
// writes the signature. The final resize cuts to the length really written, 256 bytes for a
// 2048-bit key.
std::optional<std::string> sign_rs256(EVP_PKEY* key, std::string_view input) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::size_t size = 0;
  const auto* data = reinterpret_cast<const unsigned char*>(input.data());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(context.get(), nullptr, &size, data, input.size()) != 1)
    return std::nullopt;
  std::string signature(size, '\0');
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, data, input.size()) != 1)
    return std::nullopt;
  signature.resize(size);
  return signature;
}

}  // namespace

// Has three outcomes: a number selects project mode, none selects address mode, and anything with
// a non-digit, such as "my-project-1", is an error.
Result<std::optional<std::string>> googlechat_project_number(const ChannelSettings& settings) {
  auto number = config_text(settings, "project_number");
  if (!number) return std::optional<std::string>();
  if (!std::all_of(number->begin(), number->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("The Project number is the numeric id on the Google Cloud dashboard, not the project id.");
  return std::optional<std::string>(std::move(*number));
}

Task<Result<std::string>> googlechat_token(ChannelSettings settings, AccessTokenCache& tokens,
                                           http::HttpClientOptions options) {
  auto secret = required_secret(settings, "service_account");
  if (!secret) co_return std::move(secret).error();
  auto key = read_key(*secret);
  if (!key) co_return std::move(key).error();
  // Keyed by the whole key: a different pasted key for the same account must sign in itself.
  const std::string cache_key =
      token_cache_key(key->client_email, key->private_key_id.value_or(""), key->private_key);
  // A hit returns before the private key is decoded or anything is signed.
  if (auto cached = tokens.find(kAdapter, cache_key, kReuseMargin)) co_return std::move(*cached);

  OrderedJson header = {{"alg", "RS256"}, {"typ", "JWT"}};
  if (key->private_key_id) header["kid"] = *key->private_key_id;
  // JWT times are in seconds while the clock gives milliseconds: 1700000000000 becomes 1700000000,
  // and the expiry below 1700003600.
  const auto issued = static_cast<std::int64_t>(now_unix_ms() / 1000);
  const OrderedJson claims = {{"iss", key->client_email},
                              {"scope", kGoogleChatBotScope},
                              {"aud", kGoogleTokenUrl},
                              {"iat", issued},
                              {"exp", issued + 3600}};
  auto private_key = read_private_key(key->private_key);
  if (!private_key) co_return std::move(private_key).error();
  // The signature covers exactly these bytes, so the assertion reuses the string instead of
  // serialising the JSON again.
  const std::string input = fmt::format("{}.{}", base64url_encode(header.dump()), base64url_encode(claims.dump()));
  const auto signature = sign_rs256(private_key->get(), input);
  if (!signature) co_return fail("Signing the token failed.");
  const std::string assertion = input + "." + base64url_encode(*signature);

  http::HttpRequest request{.method = "POST", .url = std::string(kGoogleTokenUrl)};
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  request.body = fmt::format("grant_type={}&assertion={}",
                             http::percent_encode("urn:ietf:params:oauth:grant-type:jwt-bearer"),
                             http::percent_encode(assertion));
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(http::unreachable("Could not reach Google sign-in.", answer));
  // These two statuses are blamed on the key with a sentence the frame's stop list matches; other
  // statuses get one it does not match.
  if (answer->status == 400 || answer->status == 401) co_return fail("Google rejected this service account key.");
  if (!http_success(answer->status)) co_return fail(fmt::format("Google sign-in answered HTTP {}.", answer->status));
  const Json body = parse_json_or_discarded(answer->body);
  // is_object() also catches an unparsable answer, because a discarded value is no object.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    co_return fail("Google sign-in returned no token.");
  std::string token = body["access_token"].get<std::string>();
  tokens.put(kAdapter, cache_key, token, token_lifetime(body, 3600s));
  co_return token;
}

}  // namespace qv::channels::googlechat
