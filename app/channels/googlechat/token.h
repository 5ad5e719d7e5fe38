#pragma once
// Google Chat's service-account sign-in: the pasted JSON key signs a short-lived assertion
// (RS256), which Google's token endpoint exchanges for an access token (RFC 7523). Tokens are
// kept per service account key (its address, key id and a digest of the private key) in the
// channels' token cache.
//
// Thread safety: no state of its own; the cache is safe from any thread and is never locked
// across the signing or the request.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::googlechat {

inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";
inline constexpr std::string_view kGoogleChatBotScope = "https://www.googleapis.com/auth/chat.bot";

// `project_number`: digits only; none when missing or blank.
Result<std::optional<std::string>> googlechat_project_number(const ChannelSettings& settings);

// The access token of the connection's service account, from the cache while more than five
// minutes of it are left.
Task<Result<std::string>> googlechat_token(ChannelSettings settings, AccessTokenCache& tokens,
                                           http::HttpClientOptions options);

}  // namespace qv::channels::googlechat
