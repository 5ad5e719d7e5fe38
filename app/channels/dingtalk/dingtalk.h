#pragma once
// A DingTalk internal app whose robot runs in Stream mode: its settings, the access token
// kept in the program's token cache, the readable part of DingTalk's refusals, and the request that
// opens a Stream connection.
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

namespace qv::channels::dingtalk {

inline constexpr std::string_view kDingtalkApiBase = "https://api.dingtalk.com";
inline constexpr std::string_view kDingtalkRejected = "DingTalk rejected this Client ID or Client Secret.";

struct DingTalkSettings {
  std::string client_id;
  std::string client_secret;
};
// `clientId` (letters, digits, "-", "_"), then the secret `clientSecret`.
Result<DingTalkSettings> dingtalk_settings(const ChannelSettings& settings);
LimitedClient dingtalk_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// The answer's "message" (else "errmsg"), trimmed, or "request failed"; at most 160 characters.
std::string dingtalk_error_text(const Json& body);
// A cached token with more than 300 s left for this secret, or a new one cached for its
// `expireIn` (600 to 7200 s). `tokens` must outlive the call.
Task<Result<std::string>> dingtalk_token(LimitedClient client, DingTalkSettings dingtalk, AccessTokenCache& tokens);
// The Stream gateway's WebSocket address with its ticket.
Task<Result<std::string>> dingtalk_open_stream(LimitedClient client, DingTalkSettings dingtalk);

}  // namespace qv::channels::dingtalk
