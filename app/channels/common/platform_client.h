#pragma once
// What the adapters of platforms with an HTTP API share: a client with its time limit per
// request, the caches of the access tokens they fetch, and readers of the numbers and ids
// that platforms send as JSON.
//
// Thread safety: `LimitedClient` is a value; each call builds its own connection. The token
// caches are process-wide, each behind its own lock, held only for a look-up, a store or a
// removal, never across a request; two callers that miss at once both fetch and the later
// store wins.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/http/http.h"

namespace qv::channels {

// A platform client: every request it sends gets `limit` as its total time limit unless the
// request sets its own. `options` only differ in tests.
struct LimitedClient {
  std::chrono::milliseconds limit{0};
  http::HttpClientOptions options;
};
Task<http::HttpResult> limited_call(LimitedClient client, http::HttpRequest request);

// A JSON integer that fits a signed 64-bit value.
std::optional<std::int64_t> json_i64(const Json& value);
// A non-negative JSON integer.
std::optional<std::uint64_t> json_u64(const Json& value);
// The member `key` of an object, or null.
const Json& json_member(const Json& object, std::string_view key);
// A non-empty string member, or none.
std::optional<std::string> json_text(const Json& object, std::string_view key);
// A platform id sent as a number (its JSON text) or a string (trimmed, non-empty).
std::optional<std::string> json_id_text(const Json& value);
// An answer's message member: trimmed, "request failed" when missing, not a string or blank,
// cut to `max_chars` characters.
std::string answer_message(const Json& answer, std::string_view key, std::size_t max_chars = 160);

// The shared cache of WeChat and WeCom self-built app tokens. Keys are "{kind}:{id}:{h}",
// h the first 16 hex digits of the secret's SHA-256, so a changed secret misses and the
// secret is never part of a key. A lifetime is clamped to 120..7200 s; a token is given
// while more than 60 s of it remain.
std::string token_cache_key(std::string_view kind, std::string_view id, std::string_view secret);
std::optional<std::string> token_cache_get(std::string_view key);
void token_cache_put(std::string key, std::string token, std::uint64_t lifetime_secs);
void token_cache_remove(std::string_view key);

// An adapter's own token cache, whose entries remember the secret they were issued for: an
// entry answers only for that secret and while more than `margin` remains.
class SecretTokenCache {
 public:
  SecretTokenCache(std::chrono::seconds margin, std::uint64_t min_life, std::uint64_t max_life)
      : margin_(margin), min_life_(min_life), max_life_(max_life) {}
  std::optional<std::string> get(std::string_view key, std::string_view secret) const;
  // The lifetime is clamped to the cache's range.
  void put(std::string key, std::string secret, std::string token, std::uint64_t lifetime_secs);
  void remove(std::string_view key);

 private:
  struct Entry {
    std::string secret;
    std::string token;
    std::chrono::steady_clock::time_point expiry;
  };
  const std::chrono::seconds margin_;
  const std::uint64_t min_life_, max_life_;
  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace qv::channels
