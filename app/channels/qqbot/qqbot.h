#pragma once
// A QQ bot: its settings, the app access token kept in the program's token cache, and the request
// for the gateway address its WebSocket connects to.
//
// Thread safety: plain functions; the token cache has its own lock.

#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kQqTokenUrl = "https://bots.qq.com/app/getAppAccessToken";
inline constexpr std::string_view kQqApiBase = "https://api.sgroup.qq.com";
inline constexpr std::string_view kQqSandboxApiBase = "https://sandbox.api.sgroup.qq.com";

struct QqBotSettings {
  std::string app_id;
  std::string app_secret;
  std::string api_base;
};
// `appId` (digits), the `sandbox` toggle, then the secret `appSecret`.
Result<QqBotSettings> qqbot_settings(const ChannelSettings& settings);
LimitedClient qq_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// The answer's "message", trimmed, or "request failed"; at most 160 characters.
std::string qqbot_error_text(const Json& answer);
// A cached token with more than 120 s left for this secret, or a new one cached for its
// `expires_in` (300 to 7200 s). `tokens` must outlive each call.
Task<Result<std::string>> qqbot_token(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens);
// Drops this App ID's token, so its next call fetches a new one.
void qqbot_forget_token(AccessTokenCache& tokens, const QqBotSettings& qq);
// The gateway's wss:// address; a 401 drops the token and asks once more with a new one.
Task<Result<std::string>> qqbot_gateway_url(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens);

}  // namespace qv::channels
