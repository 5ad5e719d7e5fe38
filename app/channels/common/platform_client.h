#pragma once
// What the adapters of platforms with an HTTP API share: a client with its time limit per
// request, the keys of the access tokens they keep in the program's token cache, and readers
// of the numbers and ids that platforms send as JSON.
//
// Thread safety: plain functions; `LimitedClient` is a value and each call builds its own
// connection.

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/http/http.h"

namespace qv::channels {

// A platform client: every request it sends gets `limit` as its total time limit unless the
// request sets its own. `options` only differ in tests.
struct LimitedClient {
  std::chrono::milliseconds limit{0};
  http::HttpClientOptions options;
};
Task<http::HttpResult> limited_call(LimitedClient client, http::HttpRequest request);

// A JSON integer that fits a signed 64-bit value (an id past it is never read as another).
std::optional<std::int64_t> json_i64(const Json& value);
std::optional<std::int64_t> json_i64(const OrderedJson& value);
// A non-negative JSON integer.
std::optional<std::uint64_t> json_u64(const Json& value);
// The member `key` of an object, or null.
const Json& json_member(const Json& object, std::string_view key);
// The value down the path of object members, or null when one is missing.
const Json& json_at(const Json& value, std::initializer_list<std::string_view> path);
// A non-empty string member, or none.
std::optional<std::string> json_text(const Json& object, std::string_view key);
// A string member, trimmed, when not blank.
std::optional<std::string> json_trimmed_text(const Json& object, std::string_view key);
// A platform id sent as a number (its JSON text) or a string (trimmed, non-empty).
std::optional<std::string> json_id_text(const Json& value);
// An answer's message member: trimmed, "request failed" when missing, not a string or blank,
// cut to `max_chars` characters.
std::string answer_message(const Json& answer, std::string_view key, std::size_t max_chars = 160);

// The key of a token in the program's token cache (`ChannelsState::tokens`): "{kind}:{id}:{h}",
// h the first 16 hex digits of the secret's SHA-256, so a changed secret misses and the
// secret itself is never part of a key.
std::string token_cache_key(std::string_view kind, std::string_view id, std::string_view secret);
// A token answer's lifetime: its `expires_in` seconds when that is a non-negative integer, at
// most what the token cache's clock can count.
std::chrono::seconds token_lifetime(const Json& answer, std::chrono::seconds otherwise);
// A token answer's lifetime in seconds, clamped to the adapter's range.
std::chrono::seconds token_life(std::uint64_t seconds, std::uint64_t at_least, std::uint64_t at_most);

}  // namespace qv::channels
