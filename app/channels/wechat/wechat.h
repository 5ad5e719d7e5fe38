#pragma once
// A WeChat Official Account: its settings and the access token that sends replies, fetched
// with the stable-token request and kept in the program's token cache; the signed (plain or
// safe-mode encrypted) XML callback on the inbound server, and replies through the
// customer-service message API in pieces of at most 2000 bytes.
//
// Thread safety: plain functions; the token cache and the replay keys have their own locks.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/common/message_turn.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/core/mutex.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/result.h"

namespace qv::channels::wechat {

inline constexpr std::string_view kWechatApiBase = "https://api.weixin.qq.com";
inline constexpr std::string_view kWechatRejected = "WeChat rejected this App ID or App secret.";
inline constexpr std::string_view kWechatUnreachable = "Could not reach WeChat.";
inline constexpr std::int64_t kWechatFreshSeconds = 3600;
inline constexpr std::size_t kWechatReplayKept = 2000;

// The API base: QUONVELLI_WECHAT_URL when set (a test peer), else the platform's host.
std::string wechat_api_base();

struct WechatSettings {
  std::string app_id;
  std::string app_secret;
  std::string api_base = wechat_api_base();
};
// `app_id` (starts with "wx", letters and digits only), then the secret `app_secret`.
Result<WechatSettings> wechat_settings(const ChannelSettings& settings);
// The client replies and tokens go through: 20 s per request.
LimitedClient wechat_client(http::HttpClientOptions options = {});
// The sentence of a refusal with `errcode` while doing `operation`.
std::string wechat_error_text(std::int64_t code, std::string_view operation);
// Whether a send refused with `code` may pass later: WeChat being busy or over a quota or call
// rate, or the trouble of the connection (its credentials, token, IP address or permission) rather than of the
// message.
bool wechat_code_passes(std::int64_t code);
// The cached token while more than 60 s of it remain, or one fetched with
// "/cgi-bin/stable_token" and cached for its `expires_in` (120 to 7200 s). `tokens` must
// outlive the call.
Task<Result<std::string>> wechat_token(LimitedClient client, WechatSettings wechat, AccessTokenCache& tokens);

// Sends the text to a follower (its OpenID) as customer-service text messages, one per piece
// of `split_text_2000_bytes`; a token refused as expired is fetched again once per piece. An
// errcode refuses for good unless `wechat_code_passes`.
Task<SendResult> wechat_send(ChannelSettings settings, std::string open_id, std::string text, AccessTokenCache& tokens,
                             http::HttpClientOptions options = {});

// The "{timestamp}:{nonce}" pairs already taken, the newest 2000, shared by every connection.
class WechatReplayKeys {
 public:
  // True when the pair is new (it is then kept), false when it was seen before.
  bool check(std::string_view timestamp, std::string_view nonce);

 private:
  qv::Mutex mu_;
  std::deque<std::string> keys_ GUARDED_BY(mu_);
};
WechatReplayKeys& wechat_replay_keys(ChannelsState& state);

// (message key, inbound message) of a text message; none for other types and empty texts.
std::optional<std::pair<std::string, InboundMessage>> wx_message_fields(std::string_view xml);

// One callback's answer and the message it carries, if any; `now_s` is the Unix time.
using WechatCallback = CallbackRead;
WechatCallback wechat_read_callback(const ChannelSettings& settings, const IngressRequest& request, std::int64_t now_s,
                                    WechatReplayKeys& replay);

RunnerFrame wechat_frame();
Task<Result<void>> run_wechat(TransportPass& pass);

// Outreach reaches a person within 48 hours of their last message; past that it goes as an approved template message (its id and fields).
std::shared_ptr<const ChannelTraits> wechat_traits();

// Enters the Official Account's runner and its sender.
Result<void> add_wechat_channel(ChannelsState& state);

}  // namespace qv::channels::wechat
