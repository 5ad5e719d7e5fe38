#pragma once
// The bearer tokens that Google Chat and the Bot Framework put on every webhook call: RS256
// JSON Web Tokens checked against the key set the platform publishes (header, key by `kid`,
// signature, expiry and not-before with 300 s of leeway). What the claims must say beyond
// their times is the adapter's business. Key sets are kept per address.
//
// Thread safety: the key-set cache is safe from any thread; its lock is held for one lookup
// or store and never across the download.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels {

inline constexpr std::int64_t kTokenLeewaySeconds = 300;
inline constexpr std::chrono::seconds kJwksFresh{21600};
inline constexpr std::chrono::seconds kJwksRefetchFloor{60};

struct JwtParts {
  Json header;  // discarded when the header part is not JSON
  Json claims;  // discarded when the claims part is not JSON
  std::string signed_data;
  std::string signature;  // decoded
};

// Exactly three parts, the first two base64url JSON and the last base64url; none otherwise.
std::optional<JwtParts> split_jwt(std::string_view token);
// The header's `kid` when it is a string.
std::optional<std::string> jwt_kid(std::string_view token);

Result<void> check_token_times(const Json& claims, std::int64_t now);
// The claims of a token signed by a key of `jwks`, or the reason it is refused.
Result<Json> verify_rs256_jwt(std::string_view token, const Json& jwks, std::int64_t now);

// Key sets by address: reused while younger than 21,600 s; a forced fetch still takes a copy
// younger than 60 s. Only a 200 answer with a `keys` array is kept.
class JwksCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit JwksCache(Clock clock = {}) : clock_(std::move(clock)) {}

  Task<Result<Json>> fetch(std::string address, bool force, http::HttpClientOptions options);
  // Downloads made so far (tests watch the refetch rule with it).
  std::size_t downloads() const;

 private:
  struct Entry {
    Json keys;
    std::chrono::steady_clock::time_point at;
  };
  std::chrono::steady_clock::time_point now() const;
  Clock clock_;
  mutable qv::Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ GUARDED_BY(mu_);
  std::size_t downloads_ GUARDED_BY(mu_) = 0;
};

class ChannelsState;

// The key sets kept in the channel state.
JwksCache& jwks_cache(ChannelsState& state);

// `verify_rs256_jwt` against the key set at `address`, fetched once more (forced) when the
// token names an unknown key.
Task<Result<Json>> verify_webhook_token(JwksCache& cache, std::string token, std::string address, std::int64_t now,
                                        http::HttpClientOptions options);

}  // namespace qv::channels
