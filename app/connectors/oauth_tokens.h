#pragma once
// Access tokens of OAuth connections: the stored token while it stays valid for more than
// another 60 seconds, else a new one by the refresh token or by the client-credentials
// grant, written back only when nothing about the connection's sign-in changed meanwhile.
// Token requests reach only public HTTPS hosts, at the addresses that passed the check,
// without redirects and within 20 seconds.
//
// Thread safety: nothing is cached in memory; every call reads the stored credential. Calls
// for one connection take turns on its token lock (see oauth_sessions.h).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/connectors/connectors.h"
#include "app/core/clock.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"
#include "app/http/public_address.h"
#include "app/settings/credentials.h"

namespace qv::connectors::oauth {

inline constexpr std::size_t kMaxOAuthAnswerBytes = 524'288;
inline constexpr std::size_t kMaxTokenBytes = 32'768;
inline constexpr std::uint64_t kMaxTokenLifetimeSecs = 31'536'000;
inline constexpr std::uint64_t kRefreshMarginSecs = 60;
inline constexpr std::chrono::seconds kOAuthRequestLimit{20};

// How OAuth endpoints are reached: the public-address check's rules. The program leaves
// every member as it is; tests point a resolver at a loopback authority, let loopback
// addresses pass and trust a test CA.
using OAuthNetwork = http::PublicAddressRules;

struct TokenServices {
  settings::Credentials store;
  Clock clock;
  OAuthNetwork network;
};

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// One application/x-www-form-urlencoded value: letters, digits and "*-._" kept, a space as
// "+", every other byte as "%XX".
std::string form_encode_value(std::string_view text);

// The public-address check of `url` and a client for it; the check's sentence on refusal.
Task<Result<std::unique_ptr<http::HttpClient>>> oauth_client(const OAuthNetwork& network, const http::Url& url);

// Sends `request` and reads a JSON answer of at most 524,288 bytes. None when no response
// arrived; else the value, or "OAuth endpoint returned HTTP {}. ..." for a status outside
// 2xx (the body unread), "The OAuth endpoint response was too large.", "Could not read the
// OAuth endpoint response." or "The OAuth endpoint returned invalid JSON.". `status`, when
// given, receives the answer's status once a response arrived.
Task<std::optional<Result<OrderedJson>>> read_oauth_json(http::HttpClient& client, http::HttpRequest request,
                                                         int* status = nullptr);

// A token request to the record's token endpoint with `pairs` (then client_id, then the
// resource) and the record's client authentication. Gives a copy of `record` with the new
// access token, refresh token and expiry; saves nothing.
Task<Result<Stored>> request_oauth_token(FormPairs pairs, Stored record, const OAuthNetwork& network, Clock clock);

// The access token for `connection` (a record as loaded, compared again before anything is
// saved), or the sentence why there is none.
Task<Result<std::string>> connector_oauth_token(ApiConnection connection, TokenServices services);

}  // namespace qv::connectors::oauth
