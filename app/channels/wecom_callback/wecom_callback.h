#pragma once
// A WeCom self-built app whose messages arrive as encrypted callbacks: its settings, its
// crypto settings and the app's access token, kept in the program's token cache; the
// callback on the inbound server and replies through the app's message-send API.
//
// Thread safety: plain functions; the token cache has its own lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/common/message_turn.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels::wecom_callback {

inline constexpr std::string_view kWecomApiBase = "https://qyapi.weixin.qq.com";
inline constexpr std::string_view kWecomRejected = "WeCom rejected this Corp ID or App secret.";
inline constexpr std::string_view kWecomUnreachable = "Could not reach WeCom.";

// The server API base: QUONVELLI_WECOM_URL when set (a test peer), else the platform's host.
std::string wecom_api_base();

struct WecomCallbackSettings {
  std::string corp_id;
  std::uint64_t agent_id = 0;
  std::string secret;
  std::string api_base = wecom_api_base();
};
// `corp_id` (letters and digits), `agent_id` (a number), then the secret `secret`.
Result<WecomCallbackSettings> wecom_callback_settings(const ChannelSettings& settings);
// The settings above, then the secrets `token` and `aes_key` with the Corp ID as receiver.
Result<WxCrypto> wxcrypt_settings(const ChannelSettings& settings);
// The client replies and tokens go through: 20 s per request.
LimitedClient wecom_client(http::HttpClientOptions options = {});
std::string wecom_error_text(std::int64_t code, std::string_view operation);
// Whether a send refused with `code` may pass later: WeCom being busy or over a quota or call
// rate, or the trouble of the connection (its credentials, token, Agent ID or IP address) rather than of the
// message.
bool wecom_code_passes(std::int64_t code);
// The cached token while more than 60 s of it remain, or one fetched with "/cgi-bin/gettoken"
// and cached for its `expires_in` (120 to 7200 s). `tokens` must outlive the call.
Task<Result<std::string>> wecom_callback_token(LimitedClient client, WecomCallbackSettings app, AccessTokenCache& tokens);

// Sends the text to a member as app text messages, one per piece of `split_text_2000_bytes`.
// An errcode refuses for good unless `wecom_code_passes`; so does a member outside the app's
// visible range.
Task<SendResult> wecom_callback_send(ChannelSettings settings, std::string user_id, std::string text,
                                     AccessTokenCache& tokens, http::HttpClientOptions options = {});

// One callback's answer and the message it carries, if any; `now_s` is the Unix time.
using WecomCallback = CallbackRead;
WecomCallback wecom_read_callback(const ChannelSettings& settings, const IngressRequest& request, std::int64_t now_s);

RunnerFrame wecom_callback_frame();
Task<Result<void>> run_wecom_callback(TransportPass& pass);

// Enters the self-built app's runner and its sender.
Result<void> add_wecom_callback_channel(ChannelsState& state);

}  // namespace qv::channels::wecom_callback
