#pragma once
// Microsoft Teams' Bot Framework sign-in: the App ID and its client secret get an access token
// from the Microsoft identity platform (client credentials), kept per tenant and App ID in the
// channels' token cache.
//
// Thread safety: no state of its own; the cache is never locked across the request.

#include <string>

#include "app/async/task.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::msteams {

inline constexpr std::string_view kBotFrameworkTenant = "botframework.com";
inline constexpr std::string_view kBotFrameworkScope = "https://api.botframework.com/.default";

// `app_id`: ASCII letters, digits and "-".
Result<std::string> msteams_app_id(const ChannelSettings& settings);

// A token for the bot, from the cache while more than five minutes of it are left.
Task<Result<std::string>> msteams_token(ChannelSettings settings, AccessTokenCache& tokens,
                                        http::HttpClientOptions options);

}  // namespace qv::channels::msteams
