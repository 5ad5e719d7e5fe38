/*
 * Turns the channel settings and the stored secret into an identity, and that identity into signed
 * calls to the relay. A signed call starts in reef_signed_call, which first proves the key usable.
 * It then passes to reef_request, which fixes the body text, takes a timestamp and has
 * reef_request_signature sign the canonical JSON of both along with method and path. Signatures,
 * audit hashes and safety numbers all rest on canonical_json, so a change to its output changes
 * every one of them. The strict decoders and validators at the edges give each key or handle a
 * single accepted spelling.
 */
#include "app/channels/reef/identity.h"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "app/channels/net/http_call.h"
#include "app/core/base64.h"
#include "app/core/random.h"
#include "app/core/text.h"
#include "app/core/utf8.h"
#include "app/platform/sha256.h"

namespace qv::channels::reef {

namespace {

using namespace std::chrono_literals;

// Crockford's base 32 leaves out I, L, O and U. Only capitals are listed, so is_ulid refuses an id
// in small letters.
constexpr std::string_view kCrockford = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";

// With these deleters every early return below still frees its OpenSSL object.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

const unsigned char* bytes_of(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

// Gives an empty string when OpenSSL refuses or the length is not 32; reef_signing_public reads
// that as a damaged key.
std::string raw_public(EVP_PKEY* key) {
  std::string out(32, '\0');
  // OpenSSL reads this as the room in the buffer and overwrites it with the length written, hence
  // the second test after the call.
  std::size_t size = out.size();
  if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &size) != 1 || size != 32)
    return {};
  return out;
}

std::string view_of(const std::array<unsigned char, 32>& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

bool lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Recurses through the value and appends to one buffer, so {"b":1,"a":[2,3]} comes out as
// {"a":[2,3],"b":1}. Arrays keep their order, since there the order is part of the meaning.
void write_canonical(const OrderedJson& value, std::string& out) {
  if (value.is_object()) {
    // Points at the members instead of copying whole subtrees; the pointers hold because `value`
    // is not changed during the walk.
    std::vector<std::pair<std::string, const OrderedJson*>> members;
    for (auto it = value.begin(); it != value.end(); ++it) members.emplace_back(it.key(), &it.value());
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    out += '{';
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) out += ',';
      // Dumping the key as a JSON string supplies the quotes and escapes, so a key holding a quote
      // still gives valid JSON.
      out += OrderedJson(members[i].first).dump();
      out += ':';
      write_canonical(*members[i].second, out);
    }
    out += '}';
  } else if (value.is_array()) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ',';
      write_canonical(value[i], out);
    }
    out += ']';
  } else {
    out += value.dump();
  }
}

// A missing member, one that is not a string, a loose encoding and a wrong length all end as none,
// which makes reef_keys reject the whole identity.
std::optional<std::array<unsigned char, 32>> decoded_key(const OrderedJson& doc, const char* name) {
  if (!doc.contains(name) || !doc[name].is_string()) return std::nullopt;
  auto bytes = decode_b64url_strict(doc[name].get<std::string>());
  if (!bytes) return std::nullopt;
  return key_bytes32(*bytes);
}

// Letters, digits and "_" of the chosen text, at most 64.
std::string error_code_of(const OrderedJson& body) {
  // Two shapes are understood: {"error":"x"} and {"error":{"code":"x"}}. Anything else, a null
  // body included, leaves the code empty.
  std::string chosen;
  if (body.is_object() && body.contains("error")) {
    const OrderedJson& error = body["error"];
    if (error.is_string()) chosen = error.get<std::string>();
    else if (error.is_object() && error.contains("code") && error["code"].is_string())
      chosen = error["code"].get<std::string>();
  }
  std::string code;
  // Other characters are dropped, not replaced, so "rate-limit" becomes "ratelimit". This keeps
  // the relay's text down to one short word before reef_error_text puts it in a sentence.
  for (char c : chosen) {
    if (code.size() == 64) break;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_') code.push_back(c);
  }
  return code;
}

bool valid_method(std::string_view method) {
  return !method.empty() && std::all_of(method.begin(), method.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

}  // namespace

Result<std::string> reef_relay_url(const ChannelSettings& settings) {
  // No relay is known for everyone: the person names the one their handle lives on.
  auto written = config_text(settings, "relay");
  if (!written) return fail("Enter the Relay URL.");
  std::string url = std::move(*written);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (!url.starts_with("https://") && !url.starts_with("http://"))
    return fail("Enter the Relay URL starting with https://.");
  const std::string_view rest = std::string_view(url).substr(url.find("://") + 3);
  // Callers append paths such as "/v1/handles" to the result, so it must end at the host. A port
  // passes; a path, query, fragment or space does not.
  if (rest.empty() || rest.find_first_of("/?# ") != std::string_view::npos)
    return fail("Enter the Relay URL as https://host.");
  return url;
}

Result<std::string> reef_handle(const ChannelSettings& settings) {
  auto text = config_text(settings, "handle");
  if (!text) return fail("Enter the Handle.");
  // For text made only of "@" the search gives npos, and substr would throw on that. The min turns
  // it into an empty handle, which the next test refuses. "@@Crab_1" becomes "crab_1".
  const std::string handle = ascii_lower(std::string_view(*text).substr(std::min(text->find_first_not_of('@'), text->size())));
  if (!reef_handle_valid(handle)) return fail("A Reef handle is up to 63 letters, digits, dashes or underscores.");
  return handle;
}

// All or nothing for the relay, handle and both keys; only the epoch may be missing from an
// identity that is still usable.
std::optional<ReefKeys> reef_keys(std::string_view json_text) {
  const OrderedJson doc = parse_ordered_json_or_discarded(json_text);
  if (!doc.is_object()) return std::nullopt;
  if (!doc.contains("relay") || !doc["relay"].is_string() || !doc.contains("handle") || !doc["handle"].is_string())
    return std::nullopt;
  auto signing = decoded_key(doc, "signing");
  auto encryption = decoded_key(doc, "encryption");
  if (!signing || !encryption) return std::nullopt;
  ReefKeys keys{.epoch = std::nullopt, .relay = doc["relay"].get<std::string>(),
                .handle = doc["handle"].get<std::string>(), .signing = *signing, .encryption = *encryption};
  // reef_keys_json writes null for an absent epoch, and null is not an unsigned number, so the
  // absence survives a round trip.
  if (doc.contains("epoch") && doc["epoch"].is_number_unsigned()) keys.epoch = doc["epoch"].get<std::uint64_t>();
  return keys;
}

// The random bytes serve directly as the Ed25519 seed and the X25519 secret. The epoch stays
// absent, so reef_key_id gives none until somebody sets it.
Result<ReefKeys> reef_new_keys(std::string relay, std::string handle) {
  const std::string signing = random_bytes(32);
  const std::string encryption = random_bytes(32);
  auto a = key_bytes32(signing);
  auto b = key_bytes32(encryption);
  // key_bytes32 takes exactly 32 bytes, so a short or empty draw ends here and never becomes a
  // weak key.
  if (!a || !b) return fail("Randomness unavailable.");
  return ReefKeys{.epoch = std::nullopt, .relay = std::move(relay), .handle = std::move(handle), .signing = *a,
                  .encryption = *b};
}

// The text holds both private keys merely encoded, so it must be kept as a secret. Its member
// names are the ones reef_keys looks up; change them together.
std::string reef_keys_json(const ReefKeys& keys) {
  OrderedJson doc = OrderedJson::object();
  doc["v"] = 1;
  doc["relay"] = keys.relay;
  doc["handle"] = keys.handle;
  doc["signing"] = base64url_encode(view_of(keys.signing));
  doc["encryption"] = base64url_encode(view_of(keys.encryption));
  doc["epoch"] = keys.epoch ? OrderedJson(*keys.epoch) : OrderedJson(nullptr);
  return doc.dump();
}

// Derives the public half from the seed each time, so the two can never disagree. reef_signed_call
// also uses it as a test that the key works.
Result<std::string> reef_signing_public(const ReefKeys& keys) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keys.signing.data(), keys.signing.size()));
  const std::string pub = key ? raw_public(key.get()) : std::string();
  if (pub.empty()) return fail(std::string(kReefDamagedKey));
  return base64url_encode(pub);
}

// OpenSSL gives no key for a secret of another length, and the result is then an empty string.
std::string x25519_public_of(std::string_view secret) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes_of(secret), secret.size()));
  return key ? raw_public(key.get()) : std::string();
}

std::string reef_encryption_public(const ReefKeys& keys) {
  return base64url_encode(x25519_public_of(view_of(keys.encryption)));
}

Result<std::string> reef_sign(const ReefKeys& keys, std::string_view bytes) {
  Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, keys.signing.data(), keys.signing.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 does its own hashing, so the digest argument must stay null, and the message has to be
  // given whole to the one-shot EVP_DigestSign below.
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1)
    return fail(std::string(kReefDamagedKey));
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size, bytes_of(bytes),
                     bytes.size()) != 1 ||
      size != 64)
    return fail(std::string(kReefDamagedKey));
  return signature;
}

// A malformed key, a wrong length and a signature that does not match all give plain false, so a
// caller cannot tell them apart.
bool reef_verify(std::string_view public_key, std::string_view bytes, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, bytes_of(public_key), public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  // OpenSSL answers 0 for a mismatch and may answer a negative number for other errors. Only a
  // comparison with 1 is right, as a negative number would count as true.
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(), bytes_of(bytes), bytes.size()) == 1;
}

std::optional<std::string> reef_key_id(const ReefKeys& keys) {
  if (!keys.epoch) return std::nullopt;
  return fmt::format("{}#{}", keys.handle, *keys.epoch);
}

// Reads "crab#12" as {"crab", 12}. The handle is lowered first, so "Crab#12" gives the same pair.
std::optional<std::pair<std::string, std::uint64_t>> reef_parse_key_id(std::string_view text) {
  const auto hash = text.find('#');
  if (hash == std::string_view::npos) return std::nullopt;
  std::string handle = ascii_lower(text.substr(0, hash));
  if (!reef_handle_valid(handle)) return std::nullopt;
  const std::string_view digits = text.substr(hash + 1);
  // Refusing a leading zero leaves one spelling for each epoch and rules out epoch 0. The largest
  // 64-bit number has 20 digits, so longer text cannot fit.
  if (digits.empty() || digits.front() == '0' || digits.size() > 20) return std::nullopt;
  std::uint64_t epoch = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, because unsigned overflow would wrap silently. After
    // 1844674407370955161 a digit 5 still fits and gives the maximum, while a digit 6 is refused.
    if (epoch > (UINT64_MAX - digit) / 10) return std::nullopt;
    epoch = epoch * 10 + digit;
  }
  return std::pair{std::move(handle), epoch};
}

// Capitals are refused, not folded, so callers lower the text first. The first character may not
// be a dash or underscore.
bool reef_handle_valid(std::string_view text) {
  if (text.empty() || text.size() > 63 || !lower_alnum(text.front())) return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return lower_alnum(c) || c == '_' || c == '-'; });
}

bool is_ulid(std::string_view text) {
  // 26 characters of 5 bits make 130 bits, but a ULID has 128. The first character therefore
  // carries only 3 bits and cannot exceed 7.
  if (text.size() != 26 || text.front() < '0' || text.front() > '7') return false;
  return std::all_of(text.begin(), text.end(), [](char c) { return kCrockford.find(c) != std::string_view::npos; });
}

// The 64 hex digits of the hash become 16 groups of four with spaces between. The key strings are
// hashed as given, so two sides get the same number only from the same encoding of both keys.
std::string reef_safety_number(std::string_view ed25519_pub, std::string_view x25519_pub) {
  OrderedJson keys = OrderedJson::object();
  keys["ed25519"] = std::string(ed25519_pub);
  keys["x25519"] = std::string(x25519_pub);
  const std::string digest = reef_sha256_hex(canonical_json(keys));
  std::string out;
  for (std::size_t i = 0; i < digest.size(); i += 4) {
    if (!out.empty()) out += ' ';
    out += digest.substr(i, 4);
  }
  return out;
}

std::string canonical_json(const OrderedJson& value) {
  std::string out;
  write_canonical(value, out);
  return out;
}

std::optional<std::string> decode_b64url_strict(std::string_view text) {
  std::string_view body = text;
  while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\n' || body.front() == '\r'))
    body.remove_prefix(1);
  while (!body.empty() && (body.back() == ' ' || body.back() == '\t' || body.back() == '\n' || body.back() == '\r' ||
                           body.back() == '='))
    body.remove_suffix(1);
  auto bytes = base64url_decode(body);
  // Encoding again and comparing with the untrimmed input leaves one accepted text for each value.
  // Surrounding white space therefore still fails, and so do stray low bits: "AB" stands for the
  // same single byte as "AA".
  if (!bytes || base64url_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

std::optional<std::string> decode_b64_strict(std::string_view text) {
  const std::string trimmed = trim(text);
  auto bytes = base64_decode(trimmed);
  // The second try drops the padding in case the decoder refused the first form. Either way the
  // text must equal what base64_encode itself writes.
  if (!bytes) {
    std::string_view bare = trimmed;
    while (!bare.empty() && bare.back() == '=') bare.remove_suffix(1);
    bytes = base64_decode(bare);
  }
  if (!bytes || base64_encode(*bytes) != text) return std::nullopt;
  return bytes;
}

std::optional<std::array<unsigned char, 32>> key_bytes32(std::string_view bytes) {
  if (bytes.size() != 32) return std::nullopt;
  std::array<unsigned char, 32> out{};
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

std::string reef_sha256_hex(std::string_view bytes) { return platform::sha256_hex(bytes); }

// With 100 as the last value, a `now` of 100 or less gives 101, and a `now` of 250 gives 250. A
// clock set back thus never repeats a timestamp.
std::uint64_t ReefTimestamps::next(std::uint64_t now) {
  std::uint64_t last = last_.load();
  for (;;) {
    const std::uint64_t next = now > last ? now : last + 1;
    // A failed exchange loads the current value into `last`, so the next round computes from what
    // another task just stored. The weak form may also fail without cause, which the loop absorbs.
    if (last_.compare_exchange_weak(last, next)) return next;
  }
}

// `body` must be the exact bytes that are sent, or the relay's hash will differ. A request without
// a body signs the hash of the empty string.
Result<std::string> reef_request_signature(const ReefKeys& keys, std::string_view method, std::string_view path,
                                           std::string_view body, std::uint64_t ts) {
  OrderedJson signed_part = OrderedJson::object();
  signed_part["bodySha256"] = reef_sha256_hex(body);
  signed_part["method"] = std::string(method);
  signed_part["path"] = std::string(path);
  signed_part["ts"] = ts;
  auto signature = reef_sign(keys, canonical_json(signed_part));
  if (!signature) return std::move(signature).error();
  return base64url_encode(*signature);
}

// Status 0 covers every case without an HTTP answer: a refused method, a key that cannot sign and
// a failed call.
Task<ReefAnswer> reef_request(ReefRelay relay, std::string method, std::string path, std::optional<OrderedJson> body,
                              std::optional<std::string> bearer, bool sign, std::uint64_t now) {
  if (!valid_method(method)) co_return ReefRequestError{};
  http::HttpRequest request{.method = method, .url = relay.base + path};
  request.total_timeout = 30s;
  request.headers.push_back({"Accept", "application/json"});
  if (body) {
    // Dumped once and before signing, so the signature below covers the same bytes that go out.
    request.body = body->dump();
    request.headers.push_back({"Content-Type", "application/json"});
  }
  if (bearer) request.headers.push_back({"Authorization", "Bearer " + *bearer});
  if (sign) {
    // The same `ts` goes into the signature and into x-reef-ts; taking a second one for the header
    // would break the signature.
    const std::uint64_t ts = relay.timestamps->next(now);
    auto signature = reef_request_signature(relay.keys, method, path, request.body, ts);
    if (!signature) co_return ReefRequestError{};
    request.headers.push_back({"x-reef-handle", relay.keys.handle});
    request.headers.push_back({"x-reef-ts", std::to_string(ts)});
    request.headers.push_back({"x-reef-sig", *signature});
  }
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return ReefRequestError{};
  OrderedJson parsed = parse_ordered_json_or_discarded(answer->body);
  // Turns an empty or unreadable body into null, so a 2xx without JSON still counts as success and
  // an error answer just has no code.
  if (parsed.is_discarded()) parsed = nullptr;
  if (http_success(answer->status)) co_return parsed;
  co_return ReefRequestError{.status = static_cast<std::uint16_t>(answer->status), .code = error_code_of(parsed)};
}

// reef_request reports an unusable key as status 0, which reef_error_text would word as an
// unreachable relay. That is why the key is tried here first.
Task<Result<OrderedJson, SendError>> reef_signed_call(ReefRelay relay, std::string method, std::string path,
                                                      std::optional<OrderedJson> body, std::uint64_t now) {
  // A key that cannot sign fails before anything is sent, with its own sentence.
  if (auto pub = reef_signing_public(relay.keys); !pub) co_return std::move(pub).error();
  auto answer = co_await reef_request(std::move(relay), std::move(method), std::move(path), std::move(body),
                                      std::nullopt, true, now);
  if (auto* value = std::get_if<OrderedJson>(&answer)) co_return std::move(*value);
  const auto& error = std::get<ReefRequestError>(answer);
  // A key the relay no longer takes is the identity's trouble, never this mail's.
  if (error.status == 401)
    co_return SendError(fail(fmt::format("{} The Reef relay no longer accepts this handle's key.", kReefBadIdentity)),
                        401, false);
  co_return SendError(fail(reef_error_text(error)), error.status);
}

// An answer without a code leaves a space at the end, which is cut: status 503 gives "The Reef
// relay answered 503".
std::string reef_error_text(const ReefRequestError& error) {
  if (error.status == 0) return "Could not reach the Reef relay.";
  std::string text = fmt::format("The Reef relay answered {} {}", error.status, error.code);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The fields that need no network are tested first, so a mistyped handle or address is reported
// without waiting up to 30 seconds for the relay.
Task<Result<void>> check_reef_settings(ChannelSettings settings) {
  if (auto handle = reef_handle(settings); !handle) co_return std::move(handle).error();
  auto base = reef_relay_url(settings);
  if (!base) co_return std::move(base).error();
  // Reached is enough: whatever the relay answers, the handle is only registered on connect.
  http::HttpRequest request{.method = "GET", .url = *base + "/v1/handles"};
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach this Reef relay.", answer));
  // Either one is enough. It is asked for last, after the relay has been reached.
  if (!config_text(settings, "email") && !secret_text(settings, "token"))
    co_return fail("Enter your Email to register the handle, or the Sign-in token from Reef's email.");
  co_return ok();
}

}  // namespace qv::channels::reef
