#pragma once
// A personal Weixin account through Tencent's iLink bot API: the API base its requests go to,
// the linked account's session (kept in the credential store), the iLink request layer with
// its result codes, the login QR code, and replies sent in pieces with the chat's context
// token.
//
// Thread safety: plain functions; every call makes its own client and nothing is cached.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/secrets.h"
#include "app/channels/traits.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::channels {
class ChannelsState;
}  // namespace qv::channels

namespace qv::channels::weixin {

inline constexpr std::string_view kWeixinDefaultBase = "https://ilinkai.weixin.qq.com";
// The registrable domain of the default endpoint: the only hosts a login may move to.
inline constexpr std::string_view kWeixinDomain = "weixin.qq.com";
inline constexpr std::string_view kWeixinSessionKey = "_session";
inline constexpr std::string_view kWeixinUnreachable = "Could not reach Weixin.";
inline constexpr std::string_view kWeixinTimeout = "timeout";
inline constexpr std::string_view kWeixinLinkFirst =
    "Link this Weixin account first: scan the QR code in Settings → Channels.";
inline constexpr std::string_view kWeixinContextGone =
    "Weixin will not send to this chat until the person writes to the bot again.";
inline constexpr std::size_t kWeixinPieceChars = 2000;

// `base_url` without trailing "/", or the default when empty; it must be an http(s) address
// with more than the scheme.
Result<std::string> weixin_base_url(const ChannelSettings& settings);

struct WeixinSession {
  std::string token;
  std::string account_id;
  std::string base_url;
  bool operator==(const WeixinSession&) const = default;
};
// {"token","account_id","base_url"} as stored.
std::string weixin_session_json(const WeixinSession& session);
// The stored text read back: an object whose three members are non-blank strings (trimmed).
std::optional<WeixinSession> weixin_parse_session(std::string_view stored);
std::optional<WeixinSession> weixin_load_session(const settings::Credentials& credentials,
                                                 std::string_view connection_id);

struct WeixinResult {
  std::int64_t ret = 0;
  std::int64_t errcode = 0;
  std::string message;
  bool ok() const { return ret == 0 && errcode == 0; }
};
WeixinResult weixin_result(const Json& answer);
// The account's session or the chat's context is no longer accepted.
bool weixin_is_session_error(std::int64_t ret, std::int64_t errcode, std::string_view message);

// The client every call goes through; `options` only differ in tests.
LimitedClient weixin_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// The base64 of the decimal text of a random 32-bit number.
std::string weixin_uin();
// A POST of the body (with `base_info` added) to "{session base}/{path}"; "timeout" when the
// time ran out.
Task<Result<Json>> weixin_post(LimitedClient client, WeixinSession session, std::string path, OrderedJson body,
                               std::chrono::milliseconds timeout);
// A GET of "{base}/{path}" without the bearer token.
Task<Result<Json>> weixin_get(LimitedClient client, std::string base, std::string path);

// (QR code id, text to show as the QR code).
Task<Result<std::pair<std::string, std::string>>> weixin_get_qrcode(LimitedClient client, std::string base);
// "https://" and the host when it is the platform's domain or below it; none otherwise.
std::optional<std::string> weixin_redirect_base(std::string_view host);

// Waits between pieces and retries; empty: a real timer.
using WeixinSleep = std::function<Task<void>(std::chrono::milliseconds)>;

// The text to `to_user` in pieces of 2000 characters, one second apart, with the chat's
// context token while Weixin accepts it. A failure stands exactly when
// `weixin_refused_for_good` says so.
Task<SendResult> weixin_send(WeixinSession session, std::string to_user, std::string text,
                             std::optional<std::string> context_token, WeixinSleep sleep = {},
                             http::HttpClientOptions options = {});

// Replies are refused for good with these; anything else may pass on a later try.
bool weixin_refused_for_good(std::string_view error);

// The session of the sending connection and the chat's context token from its state.
Result<std::pair<WeixinSession, std::optional<std::string>>> weixin_session(ChannelsState& state,
                                                                           std::string_view connection_id,
                                                                           std::string_view chat_id);

// Outreach reaches a person only within a day of their last message.
std::shared_ptr<const ChannelTraits> weixin_traits();

// Enters Weixin's runner and its sender.
Result<void> add_weixin_channel(ChannelsState& state, http::HttpClientOptions options = {});

}  // namespace qv::channels::weixin
