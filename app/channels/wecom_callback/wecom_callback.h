#pragma once
// A WeCom self-built app whose messages arrive as encrypted callbacks: its settings, its
// crypto settings and the app's access token, kept in the program's token cache.
//
// Thread safety: plain functions; the token cache has its own lock.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/secrets.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kWecomApiBase = "https://qyapi.weixin.qq.com";

struct WecomCallbackSettings {
  std::string corp_id;
  std::uint64_t agent_id = 0;
  std::string secret;
};
// `corp_id` (letters and digits), `agent_id` (a number), then the secret `secret`.
Result<WecomCallbackSettings> wecom_callback_settings(const ChannelSettings& settings);
// The settings above, then the secrets `token` and `aes_key` with the Corp ID as receiver.
Result<WxCrypto> wxcrypt_settings(const ChannelSettings& settings);
// The client replies and tokens go through: 20 s per request.
LimitedClient wecom_client(http::HttpClientOptions options = {});
std::string wecom_error_text(std::int64_t code, std::string_view operation);
// The cached token while more than 60 s of it remain, or one fetched with "/cgi-bin/gettoken"
// and cached for its `expires_in` (120 to 7200 s). `tokens` must outlive the call.
Task<Result<std::string>> wecom_callback_token(LimitedClient client, WecomCallbackSettings app, AccessTokenCache& tokens);

}  // namespace qv::channels
