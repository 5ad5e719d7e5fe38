/*
 * Helpers for platforms with an HTTP API: a call with a default time limit, readers that pick
 * values out of JSON answers, and the cache key and lifetime of access tokens. The member readers
 * share one lookup that gives null for a missing member, and an unexpected type likewise ends as
 * null, none or a fallback text, so callers can read answers of unknown shape without testing each
 * level first.
 */
#include "app/channels/common/platform_client.h"

#include <openssl/sha.h>

#include <algorithm>
#include <limits>

#include "app/channels/net/http_call.h"
#include "app/channels/net/token_cache.h"
#include "app/core/random.h"
#include "app/core/utf8.h"

namespace qv::channels {

Task<http::HttpResult> limited_call(LimitedClient client, http::HttpRequest request) {
  // Zero counts as unset, so a request cannot ask for "no limit" by passing 0.
  if (request.total_timeout.count() == 0) request.total_timeout = client.limit;
  co_return co_await http_call(std::move(request), std::move(client.options));
}

namespace {

template <class J>
std::optional<std::int64_t> signed_64(const J& value) {
  // The library counts an unsigned number as an integer too: past the signed range it would wrap.
  if (value.is_number_unsigned()) {
    const auto number = value.template get<std::uint64_t>();
    // 9223372036854775807 still passes; 9223372036854775808 gives none.
    if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(number);
  }
  // Only signed values get this far. A float is not an integer here, so 1.0 gives none.
  if (value.is_number_integer()) return value.template get<std::int64_t>();
  return std::nullopt;
}

}  // namespace

std::optional<std::int64_t> json_i64(const Json& value) { return signed_64(value); }
std::optional<std::int64_t> json_i64(const OrderedJson& value) { return signed_64(value); }

std::optional<std::uint64_t> json_u64(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The sign is tested before the cast, which would turn -1 into a huge number.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
  return std::nullopt;
}

const Json& json_member(const Json& object, std::string_view key) {
  // Static, so the returned reference stays valid after the call. A member that is found is a
  // reference into `object` and lives only as long as it does.
  static const Json null;
  if (!object.is_object()) return null;
  const auto it = object.find(key);
  return it == object.end() ? null : *it;
}

const Json& json_at(const Json& value, std::initializer_list<std::string_view> path) {
  const Json* at = &value;
  // Once a step is missing, `at` is null, and null is not an object, so the remaining steps stay
  // null. An empty path gives `value` itself.
  for (auto key : path) at = &json_member(*at, key);
  return *at;
}

std::optional<std::string> json_text(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  // Text of spaces alone passes here, unlike in the trimmed reader below.
  if (!value.is_string() || value.get_ref<const std::string&>().empty()) return std::nullopt;
  return value.get<std::string>();
}

std::optional<std::string> json_trimmed_text(const Json& object, std::string_view key) {
  const Json& value = json_member(object, key);
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::optional<std::string> json_id_text(const Json& value) {
  // Any number is taken, not just integers: 42 gives "42".
  if (value.is_number()) return value.dump();
  if (!value.is_string()) return std::nullopt;
  std::string text = trim(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  return text;
}

std::string answer_message(const Json& answer, std::string_view key, std::size_t max_chars) {
  const Json& value = json_member(answer, key);
  std::string text = value.is_string() ? trim(value.get_ref<const std::string&>()) : std::string();
  if (text.empty()) return "request failed";
  return cut_chars(text, max_chars);
}

std::string token_cache_key(std::string_view kind, std::string_view id, std::string_view secret) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), digest);
  const std::string hex = to_hex(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
  return std::string(kind) + ":" + std::string(id) + ":" + hex.substr(0, 16);
}

std::chrono::seconds token_lifetime(const Json& answer, std::chrono::seconds otherwise) {
  const auto seconds = json_u64(json_member(answer, "expires_in"));
  // A missing, negative or fractional value gives `otherwise`; 0 is a valid answer and stays 0.
  if (!seconds) return otherwise;
  // A peer may send any integer: past half the clock's range, now + lifetime would overflow.
  constexpr auto longest = std::chrono::duration_cast<std::chrono::seconds>(AccessTokenCache::Clock::duration::max()) / 2;
  // The smaller value is picked while still unsigned, so a count too large for the signed clock
  // type becomes `longest` and never a negative lifetime.
  return std::chrono::seconds(std::min<std::uint64_t>(*seconds, static_cast<std::uint64_t>(longest.count())));
}

std::chrono::seconds token_life(std::uint64_t seconds, std::uint64_t at_least, std::uint64_t at_most) {
  // `std::clamp` needs `at_least` to be no more than `at_most`. With a range of 60 to 7200, 30
  // becomes 60 and 9000 becomes 7200.
  return std::chrono::seconds(std::clamp(seconds, at_least, at_most));
}

}  // namespace qv::channels
