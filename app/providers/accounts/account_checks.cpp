// Checks at the end of a sign-in: the OpenAI account's plan and ID token, and the Google
// account's Code Assist project.

#include <fmt/format.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <memory>

#include "app/providers/accounts/accounts.h"
#include "app/core/json_members.h"
#include "app/core/utf8.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/base64url.h"
#include "app/providers/code_assist/code_assist.h"
#include "app/providers/responses/responses.h"

namespace qv::providers::accounts {

namespace {

// Bit length of a big-endian number with leading zero bytes left out: the bytes 01 00 01 give 2 *
// 8 + 1 = 17. Empty or all-zero input gives 0.
std::size_t significant_bits(std::string_view big_endian) {
  std::size_t i = 0;
  while (i < big_endian.size() && big_endian[i] == 0) ++i;
  if (i == big_endian.size()) return 0;
  unsigned char top = static_cast<unsigned char>(big_endian[i]);
  std::size_t bits = 0;
  while (top) {
    ++bits;
    top >>= 1;
  }
  return (big_endian.size() - i - 1) * 8 + bits;
}

// The deleters from here on let unique_ptr release the OpenSSL objects on each early return of
// rsa_sha256_verify.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct BnFree {
  void operator()(BIGNUM* p) const { BN_free(p); }
};
struct BldFree {
  void operator()(OSSL_PARAM_BLD* p) const { OSSL_PARAM_BLD_free(p); }
};
struct ParamFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};

// Returns a pointer into `set`, so `set` must outlive its use. Null when there is no "keys" array
// or no RSA entry with this id; an entry without a "kid" never matches.
const OrderedJson* signing_key(const OrderedJson& set, std::string_view kid) {
  if (!set.is_object() || !set.contains("keys") || !set["keys"].is_array()) return nullptr;
  // The token is signed with RS256 alone, so only an RSA entry can verify it; another kind
  // under the same id is passed over.
  for (const auto& key : set["keys"]) {
    if (!key.is_object() || optional_string_member(key, "kid") != std::optional<std::string>(std::string(kid))) continue;
    if (optional_string_member(key, "kty") == std::optional<std::string>("RSA")) return &key;
  }
  return nullptr;
}

// A negative number, a fraction or a number in quotes is refused, and `out` is then left as it
// was.
bool non_negative_integer(const OrderedJson& claims, std::string_view key, std::uint64_t& out) {
  auto it = claims.find(key);
  if (it == claims.end() || !it->is_number_unsigned()) return false;
  out = it->get<std::uint64_t>();
  return true;
}

}  // namespace

// Checks an RS256 signature with a public key given as raw big-endian modulus and exponent. Any
// OpenSSL failure on the way counts as not verified.
bool rsa_sha256_verify(std::string_view modulus, std::string_view exponent, std::string_view message,
                       std::string_view signature) {
  const std::size_t bits = significant_bits(modulus);
  // The size is counted in significant bits, so zero bytes in front cannot lift a short key over
  // the limit: 256 bytes starting with 0x80 are 2048 bits and pass, while a first byte of 0x7f
  // makes 2047 and fails. The upper bound limits the work of one check.
  if (bits < 2048 || bits > 8192 || exponent.empty()) return false;
  std::unique_ptr<BIGNUM, BnFree> n(BN_bin2bn(reinterpret_cast<const unsigned char*>(modulus.data()),
                                              static_cast<int>(modulus.size()), nullptr));
  std::unique_ptr<BIGNUM, BnFree> e(BN_bin2bn(reinterpret_cast<const unsigned char*>(exponent.data()),
                                              static_cast<int>(exponent.size()), nullptr));
  std::unique_ptr<OSSL_PARAM_BLD, BldFree> bld(OSSL_PARAM_BLD_new());
  if (!n || !e || !bld) return false;
  if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, e.get()))
    return false;
  // The builder holds the numbers by reference until this call, so `n` and `e` must still be alive
  // here.
  std::unique_ptr<OSSL_PARAM, ParamFree> params(OSSL_PARAM_BLD_to_param(bld.get()));
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return false;
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) return false;
  std::unique_ptr<EVP_PKEY, PkeyFree> key(raw);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  // `pctx` will belong to `md` and must not be freed separately.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!md || EVP_DigestVerifyInit(md.get(), &pctx, EVP_sha256(), nullptr, key.get()) <= 0) return false;
  if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) <= 0) return false;
  // A mismatch gives 0 and other errors may give a negative value, so the result is compared with
  // 1 and not used as a truth value.
  return EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

// Whole items are compared; a substring search would also accept a longer scope that merely begins
// with this one.
bool scope_has_chatgpt_tokens(std::string_view scope) {
  for (std::string_view item : split_white_space(scope))
    if (item == "chatgpt.tokens.use.direct") return true;
  return false;
}

// Returns the token's subject once signature and claims hold. The signature comes before the
// claims, so nothing in the payload is acted on until the key has vouched for it. The strings are
// taken by value because the coroutine suspends while the keys are fetched; `accounts` is a
// reference and must outlive the task.
Task<Result<std::string>> verify_openai_id_token(const Accounts& accounts, std::string token, std::string client_id,
                                                 std::string nonce) {
  // Exactly two dots are required. In "a.b.c" they stand at 1 and 3, so the payload is one
  // character from position 2. The npos test keeps first + 1 from wrapping round to 0.
  auto first = token.find('.');
  auto second = first == std::string::npos ? std::string::npos : token.find('.', first + 1);
  if (second == std::string::npos || token.find('.', second + 1) != std::string::npos)
    co_return fail("OpenAI returned an invalid ID token.");
  const std::string header_part = token.substr(0, first);
  const std::string payload_part = token.substr(first + 1, second - first - 1);
  const std::string signature_part = token.substr(second + 1);

  auto header_bytes = base64url_decode(header_part);
  OrderedJson header = header_bytes ? parse_ordered_json_or_discarded(*header_bytes) : OrderedJson(OrderedJson::value_t::discarded);
  if (!header_bytes || header.is_discarded()) co_return fail("Invalid ID token header.");
  // The algorithm is fixed by this code and not chosen by the token, since the only check that
  // follows is RSA with SHA-256.
  if (!header.is_object() || optional_string_member(header, "alg") != std::optional<std::string>("RS256"))
    co_return fail("Unexpected ID token signature algorithm.");
  auto kid = optional_string_member(header, "kid");
  if (!kid) co_return fail("ID token has no key ID.");

  auto keys = co_await fetch_json(accounts, account_request(accounts, "GET", accounts.config.openai_auth + "/.well-known/jwks.json"));
  if (!keys) co_return std::move(keys).error();
  // `key` points into `keys`, which therefore has to stay alive and unchanged until the modulus
  // and exponent are read.
  const OrderedJson* key = signing_key(*keys, *kid);
  if (!key) co_return fail("OpenAI ID token signing key was not found.");
  auto n_text = optional_string_member(*key, "n");
  auto e_text = optional_string_member(*key, "e");
  // A missing member and one that does not decode both end up empty, and share one error below.
  auto n = n_text ? base64url_decode(*n_text) : std::nullopt;
  auto e = e_text ? base64url_decode(*e_text) : std::nullopt;
  if (!n || !e) co_return fail("Invalid signing key.");
  auto signature = base64url_decode(signature_part);
  if (!signature) co_return fail("Invalid ID token signature.");
  // The signature covers the encoded text as it was received, dot included; decoding and encoding
  // again could give other bytes.
  if (!rsa_sha256_verify(*n, *e, header_part + "." + payload_part, *signature))
    co_return fail("OpenAI ID token signature did not verify.");

  auto payload_bytes = base64url_decode(payload_part);
  OrderedJson claims = payload_bytes ? parse_ordered_json_or_discarded(*payload_bytes) : OrderedJson(OrderedJson::value_t::discarded);
  if (!payload_bytes || claims.is_discarded()) co_return fail("Invalid ID token claims.");
  const std::string identity = "OpenAI ID token identity checks failed.";
  if (!claims.is_object()) co_return fail(identity);
  // The comparison is exact, so a trailing slash in the configured address would make it fail. The
  // key set is fetched from under the same address.
  if (optional_string_member(claims, "iss") != std::optional<std::string>(accounts.config.openai_auth)) co_return fail(identity);
  // An absent nonce is an empty optional and differs even from an empty expected string, so
  // leaving it out fails.
  if (optional_string_member(claims, "nonce") != std::optional<std::string>(nonce)) co_return fail(identity);
  std::uint64_t exp = 0;
  std::uint64_t iat = 0;
  if (!non_negative_integer(claims, "exp", exp)) co_return fail(identity);
  // Five seconds of leeway for clocks that differ: an `exp` of 1000 still passes at 1005 and fails
  // at 1006. The sum stops at the maximum, because UINT64_MAX - 2 plus 5 would wrap to 2 and look
  // long expired.
  const std::uint64_t exp_limit = exp > UINT64_MAX - 5 ? UINT64_MAX : exp + 5;
  if (exp_limit < accounts.now()) co_return fail(identity);
  if (!non_negative_integer(claims, "iat", iat)) co_return fail(identity);
  // The same leeway the other way: a token issued at 1000 is accepted from 995 on.
  if (iat > accounts.now() + 5) co_return fail(identity);
  // The audience may be one string or a list in which one match is enough. Entries that are not
  // strings are skipped, and a missing or other value leaves this false.
  bool audience = false;
  if (claims.contains("aud")) {
    const OrderedJson& aud = claims["aud"];
    if (aud.is_string()) audience = aud.get<std::string>() == client_id;
    if (aud.is_array())
      for (const auto& a : aud)
        if (a.is_string() && a.get<std::string>() == client_id) audience = true;
  }
  if (!audience) co_return fail("OpenAI ID token audience did not match Quonvelli's registration.");
  auto sub = optional_string_member(claims, "sub");
  if (!sub || sub->empty()) co_return fail("OpenAI ID token has no subject.");
  co_return std::move(*sub);
}

// Returns the ID token and its subject. The granted scope is tested first, which needs no request,
// so a sign-in without plan access fails before the keys are fetched.
Task<Result<std::pair<std::string, std::string>>> check_openai_account(const Accounts& accounts,
                                                                       const OrderedJson& answer,
                                                                       std::string client_id, std::string nonce,
                                                                       std::optional<Grant> previous) {
  if (!scope_has_chatgpt_tokens(optional_string_member(answer, "scope").value_or(std::string())))
    co_return fail("ChatGPT plan access was not granted. Reconnect and approve plan usage.");
  auto token = optional_string_member(answer, "id_token");
  if (!token) co_return fail("OpenAI did not return an ID token.");
  // The token is copied into the call because it is returned below.
  auto subject = co_await verify_openai_id_token(accounts, *token, std::move(client_id), std::move(nonce));
  if (!subject) co_return std::move(subject).error();
  // A reconnect must stay on the same account. Without an earlier grant, or with one that has no
  // subject, any verified subject is accepted.
  if (previous && previous->subject && *previous->subject != *subject)
    co_return fail("The selected ChatGPT account changed. Start a new connection.");
  co_return std::make_pair(std::move(*token), std::move(*subject));
}

// ---- Code Assist project discovery ----

namespace {

OrderedJson client_metadata() {
  return OrderedJson{{"ideType", "IDE_UNSPECIFIED"}, {"platform", "PLATFORM_UNSPECIFIED"}, {"pluginType", "GEMINI"}};
}

// Operation names become a URL path carrying the token: nothing that could leave the path.
bool safe_operation_name(std::string_view name) {
  // Single slashes inside are allowed, so "operations/abc" passes, while "/abc", "a//b", "a/../b"
  // and "a?b" are refused.
  return !name.empty() && name.find("..") == std::string_view::npos && name.find('?') == std::string_view::npos &&
         name.find('#') == std::string_view::npos && name.find("//") == std::string_view::npos &&
         !name.starts_with("/");
}

// Posts JSON to base/method with the bearer token and returns the parsed answer, or an error for a
// status outside 200 to 299.
Task<Result<OrderedJson>> code_assist_call(const Accounts& accounts, std::string base, std::string method,
                                           std::string token, OrderedJson body) {
  OutboundRequest req = account_request(accounts, "POST", fmt::format("{}/{}", base, method));
  req.headers = {{"Authorization", "Bearer " + token}, {"content-type", "application/json"}};
  req.body = dump_json(body);
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return std::move(answer).error();
  // Parsing comes before the status test because an error's text is taken from the body. A body
  // that is not JSON ends with the parse error, whatever the status.
  auto parsed = parse_ordered_json(answer->body, "answer");
  if (!parsed) co_return std::move(parsed).error();
  if (answer->status < 200 || answer->status > 299) {
    auto ptr = OrderedJson::json_pointer("/error/message");
    std::string message = parsed->is_object() && parsed->contains(ptr) && parsed->at(ptr).is_string()
                              ? parsed->at(ptr).get<std::string>()
                              : std::string("Project request failed");
    co_return fail(fmt::format("Google Cloud Code Assist {}: {}", responses::status_and_reason(answer->status), message));
  }
  co_return std::move(*parsed);
}

// Reads the project out of an operation's answer; empty while there is none yet. It serves both
// the first onboarding answer and the later polls.
std::optional<std::string> project_in_response(const OrderedJson& v) {
  auto ptr = OrderedJson::json_pointer("/response/cloudaicompanionProject/id");
  if (v.is_object() && v.contains(ptr) && v.at(ptr).is_string()) return v.at(ptr).get<std::string>();
  return std::nullopt;
}

}  // namespace

// Asks for the account's project, onboards the account when it has neither a project nor a current
// tier, then asks again. A project from the service goes before the configured one, and with
// neither the sign-in fails.
Task<Result<std::string>> discover_code_assist_project(const Accounts& accounts, std::string provider,
                                                       std::string access_token) {
  std::optional<std::string> configured = accounts.config.google_cloud_project;
  const code_assist::CodeAssistBases bases{accounts.config.code_assist_production, accounts.config.code_assist_daily};
  const std::string base(code_assist::base_for(provider, bases));
  // Without a configured project the member is sent as null, not left out.
  const OrderedJson configured_json = configured ? OrderedJson(*configured) : OrderedJson(nullptr);
  OrderedJson load_body = OrderedJson::object();
  load_body["cloudaicompanionProject"] = configured_json;
  load_body["metadata"] = client_metadata();

  auto load = co_await code_assist_call(accounts, base, "v1internal:loadCodeAssist", access_token, load_body);
  if (!load) co_return std::move(load).error();
  OrderedJson last = std::move(*load);
  // Onboarding is the default, also for an answer that is not an object; a current tier turns it
  // off.
  bool onboard = true;
  if (last.is_object()) {
    if (auto p = optional_string_member(last, "cloudaicompanionProject"); p && !p->empty()) co_return std::move(*p);
    if (last.contains("currentTier")) onboard = false;
  }
  if (onboard) {
    // The first allowed tier is taken, and this name stands in when the answer lists none.
    std::string tier = "free-tier";
    auto tier_ptr = OrderedJson::json_pointer("/allowedTiers/0/id");
    if (last.is_object() && last.contains(tier_ptr) && last.at(tier_ptr).is_string())
      tier = last.at(tier_ptr).get<std::string>();
    OrderedJson onboard_body = OrderedJson::object();
    onboard_body["tierId"] = tier;
    onboard_body["cloudaicompanionProject"] = configured_json;
    onboard_body["metadata"] = client_metadata();
    auto onboarded = co_await code_assist_call(accounts, base, "v1internal:onboardUser", access_token, onboard_body);
    if (!onboarded) co_return std::move(onboarded).error();
    // Onboarding may be finished at once, and then no polling is needed. An answer with neither
    // project nor operation name goes straight to the second load.
    if (auto p = project_in_response(*onboarded)) co_return std::move(*p);
    auto name = optional_string_member(*onboarded, "name");
    if (name) {
      if (!safe_operation_name(*name)) co_return fail("Google Cloud Code Assist returned an unusable operation name.");
      // At most 24 polls with a one-second wait before each, so roughly 24 seconds plus the
      // requests' own time. Running out is no error, nor is an operation that is done without
      // naming a project: both go on to the second load. A failed poll request does end the
      // discovery.
      for (int poll = 0; poll < 24; ++poll) {
        co_await accounts.wait(std::chrono::seconds(1));
        OutboundRequest req = account_request(accounts, "GET", fmt::format("{}/v1internal/{}", base, *name));
        req.headers = {{"Authorization", "Bearer " + access_token}};
        auto op = co_await fetch_json(accounts, std::move(req));
        if (!op) co_return std::move(op).error();
        if (auto p = project_in_response(*op)) co_return std::move(*p);
        if (op->is_object() && op->contains("done") && (*op)["done"].is_boolean() && (*op)["done"].get<bool>()) break;
      }
    }
    auto reload = co_await code_assist_call(accounts, base, "v1internal:loadCodeAssist", access_token, load_body);
    if (!reload) co_return std::move(reload).error();
    // Replaces the first answer, so the lines below read the account as it is after onboarding.
    last = std::move(*reload);
  }
  if (auto p = optional_string_member(last, "cloudaicompanionProject")) co_return std::move(*p);
  // Reached, for example, by an account that has a tier but whose answer names no project.
  if (configured) co_return std::move(*configured);
  co_return fail("Google Cloud Code Assist requires a project. Set GOOGLE_CLOUD_PROJECT and reconnect.");
}

}  // namespace qv::providers::accounts
