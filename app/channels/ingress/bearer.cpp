/*
 * Turns a compact JWT and a JSON key set into verified claims or a refusal. Control runs from
 * splitting and decoding the token, through choosing a key and checking the RSA signature over the
 * raw text, to the time checks, and claims are handed back after all of these pass. The key sets
 * come from a mutex-guarded map that is consulted before a download and updated after it. The
 * webhook entry point joins the two halves and tries a second time when the key set does not hold
 * the token's key.
 */
#include "app/channels/ingress/bearer.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "app/channels/net/http_call.h"
#include "app/channels/registries.h"
#include "app/core/base64.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

using namespace std::chrono_literals;

// Trailing padding is stripped before decoding, so "QUI=" and "QUI" reach the decoder as the same
// text. Surrounding white space is trimmed first, as it would otherwise hide the padding from the
// loop.
std::optional<std::string> lenient_base64url(std::string_view text) {
  std::string cleaned = trim(text);
  while (cleaned.ends_with('=')) cleaned.pop_back();
  return base64url_decode(cleaned);
}

bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature) {
  if (modulus.empty() || exponent.empty()) return false;
  std::unique_ptr<BIGNUM, decltype(&BN_free)> n(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()), static_cast<int>(modulus.size()), nullptr),
      BN_free);
  std::unique_ptr<BIGNUM, decltype(&BN_free)> e(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()), static_cast<int>(exponent.size()), nullptr),
      BN_free);
  // The builder keeps pointers to the pushed numbers until OSSL_PARAM_BLD_to_param runs, so n and
  // e must outlive that call.
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!n || !e || !bld || !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return false;
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld.get()), OSSL_PARAM_free);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                  EVP_PKEY_CTX_free);
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return false;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return false;
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // This context belongs to md once DigestVerifyInit has filled it in, so it gets no owner here;
  // freeing it would free it twice.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return false;
  // The result is 1 for a match, 0 for a mismatch and possibly negative for other errors, so a
  // plain truth test would accept an error.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Gives none for a missing claim, a string or a fraction such as 1700000000.5. The unsigned case
// comes first because is_number_integer also holds for unsigned values, and one above INT64_MAX
// would turn negative in the cast.
std::optional<std::int64_t> i64_claim(const Json& claims, std::string_view name) {
  if (!claims.is_object()) return std::nullopt;
  auto it = claims.find(name);
  if (it == claims.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

bool keys_array(const Json& jwks) { return jwks.is_object() && jwks.contains("keys") && jwks["keys"].is_array(); }

}  // namespace

// For "aa.bb.cc" the dots are at 2 and 5, and signed_data is "aa.bb". It must stay the encoded
// text as received, since the signature covers those bytes and not the decoded JSON. Bad base64url
// in a part gives none, while bad JSON gives a discarded value that callers must test for.
std::optional<JwtParts> split_jwt(std::string_view token) {
  const std::size_t first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const std::size_t second = token.find('.', first + 1);
  // Exactly three parts: the signature then covers exactly the header and the claims read.
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto header = lenient_base64url(token.substr(0, first));
  auto claims = lenient_base64url(token.substr(first + 1, second - first - 1));
  auto signature = lenient_base64url(token.substr(second + 1));
  if (!header || !claims || !signature) return std::nullopt;
  return JwtParts{parse_json_or_discarded(*header), parse_json_or_discarded(*claims),
                  std::string(token.substr(0, second)), std::move(*signature)};
}

// Reads the header without checking the signature, so the result is merely what the token says
// about itself.
std::optional<std::string> jwt_kid(std::string_view token) {
  auto parts = split_jwt(token);
  if (!parts || !parts->header.is_object()) return std::nullopt;
  auto it = parts->header.find("kid");
  if (it == parts->header.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The leeway widens both ends. With now at 1300, an exp of 1000 still passes and 999 is refused;
// an nbf of 1600 passes and 1601 is refused. An expiry is required, while a missing nbf is
// accepted.
Result<void> check_token_times(const Json& claims, std::int64_t now) {
  const auto exp = i64_claim(claims, "exp");
  if (!exp) return fail("The request token has no expiry.");
  if (*exp < now - kTokenLeewaySeconds) return fail("The request token has expired.");
  if (const auto nbf = i64_claim(claims, "nbf"); nbf && now < *nbf - kTokenLeewaySeconds)
    return fail("The request token is not valid yet.");
  return ok();
}

Result<Json> verify_rs256_jwt(std::string_view token, const Json& jwks, std::int64_t now) {
  auto parts = split_jwt(token);
  if (!parts || parts->claims.is_discarded()) return fail("The request token is malformed.");
  const Json& header = parts->header;
  // The algorithm is fixed here before a key is looked up, so the token cannot choose how it is
  // verified.
  if (!header.is_object() || !header.contains("alg") || header["alg"] != "RS256")
    return fail("The request token is not RS256.");
  std::optional<std::string> kid;
  if (header.contains("kid") && header["kid"].is_string()) kid = header["kid"].get<std::string>();
  if (!keys_array(jwks)) return fail("The signing keys are unavailable.");
  // Points into jwks, which must stay unchanged until the modulus and exponent have been copied
  // out below.
  const Json* key = nullptr;
  for (const Json& k : jwks["keys"]) {
    if (!kid) {
      key = &k;
      break;
    }
    if (k.is_object() && k.contains("kid") && k["kid"].is_string() && k["kid"].get_ref<const std::string&>() == *kid) {
      key = &k;
      break;
    }
  }
  // verify_webhook_token looks for the words "unknown key" in this message to decide on a second
  // fetch, so rewording it would end that retry.
  if (key == nullptr) return fail("The request token was signed with an unknown key.");
  std::optional<std::string> n, e;
  if (key->is_object() && key->contains("n") && (*key)["n"].is_string()) n = lenient_base64url((*key)["n"].get<std::string>());
  if (key->is_object() && key->contains("e") && (*key)["e"].is_string()) e = lenient_base64url((*key)["e"].get<std::string>());
  if (!n || !e) return fail("A signing key is malformed.");
  if (!rsa_sha256_verify(*n, *e, parts->signed_data, parts->signature))
    return fail("The request token signature is invalid.");
  // Times are judged after the signature, so an expiry message is given for tokens whose signature
  // matched.
  if (auto times = check_token_times(parts->claims, now); !times) return std::move(times).error();
  return std::move(parts->claims);
}

std::chrono::steady_clock::time_point JwksCache::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::size_t JwksCache::downloads() const {
  qv::MutexLock lock(mu_);
  return downloads_;
}

// An entry 90 s old is returned when force is false and downloaded again when it is true. Since
// the lock is released before the download, two callers that both miss will both download, and the
// later store wins.
Task<Result<Json>> JwksCache::fetch(std::string address, bool force, http::HttpClientOptions options) {
  const auto at = now();
  {
    qv::MutexLock lock(mu_);
    if (auto it = entries_.find(address); it != entries_.end()) {
      const auto age = at - it->second.at;
      if (age < (force ? std::chrono::steady_clock::duration(kJwksRefetchFloor) : kJwksFresh)) co_return it->second.keys;
    }
    // Counted before the request goes out, so failed downloads are included.
    ++downloads_;
  }
  http::HttpRequest request{.method = "GET", .url = address};
  request.total_timeout = 15s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail("Could not fetch the signing keys.");
  Json keys = parse_json_or_discarded(answer->body);
  if (answer->status != 200) co_return fail("Could not fetch the signing keys.");
  if (keys.is_discarded()) co_return fail("The signing keys are not valid JSON.");
  // Anything else is used for this call only: a passing fault must not lock webhooks out.
  if (keys_array(keys)) {
    qv::MutexLock lock(mu_);
    // The age starts when the answer has arrived, not when the request began, hence the second
    // call to now().
    entries_[address] = Entry{keys, now()};
  }
  co_return keys;
}

JwksCache& jwks_cache(ChannelsState& state) { return state.adapters.get<JwksCache>(); }

Task<Result<Json>> verify_webhook_token(JwksCache& cache, std::string token, std::string address, std::int64_t now,
                                        http::HttpClientOptions options) {
  auto keys = co_await cache.fetch(address, false, options);
  if (!keys) co_return std::move(keys).error();
  auto claims = verify_rs256_jwt(token, *keys, now);
  if (claims || claims.error().message.find("unknown key") == std::string::npos) co_return claims;
  // The platform may have changed its keys since the copy was stored. The forced fetch still
  // returns a copy under 60 s old, so a run of tokens with unknown keys does not cause a download
  // for each one. The second verdict is final.
  auto again = co_await cache.fetch(address, true, std::move(options));
  if (!again) co_return std::move(again).error();
  co_return verify_rs256_jwt(token, *again, now);
}

}  // namespace qv::channels
