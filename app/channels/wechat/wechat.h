#pragma once
// A WeChat Official Account: its settings and the access token that sends replies, fetched
// with the stable-token request and kept in the program's token cache.
//
// Thread safety: plain functions; the token cache has its own lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kWechatApiBase = "https://api.weixin.qq.com";

struct WechatSettings {
  std::string app_id;
  std::string app_secret;
};
// `app_id` (starts with "wx", letters and digits only), then the secret `app_secret`.
Result<WechatSettings> wechat_settings(const ChannelSettings& settings);
// The client replies and tokens go through: 20 s per request.
LimitedClient wechat_client(http::HttpClientOptions options = {});
// The sentence of a refusal with `errcode` while doing `operation`.
std::string wechat_error_text(std::int64_t code, std::string_view operation);
// The cached token while more than 60 s of it remain, or one fetched with
// "/cgi-bin/stable_token" and cached for its `expires_in` (120 to 7200 s). `tokens` must
// outlive the call.
Task<Result<std::string>> wechat_token(LimitedClient client, WechatSettings wechat, AccessTokenCache& tokens);

}  // namespace qv::channels
