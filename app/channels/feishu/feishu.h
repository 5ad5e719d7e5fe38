#pragma once
// The Feishu (or Lark) Open API of a custom app: its settings, the tenant access token kept in
// the program's token cache, the one request form every call goes through, and the app's bot.
//
// Thread safety: plain functions; the token cache has its own lock.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::feishu {

inline constexpr std::string_view kFeishuApiBase = "https://open.feishu.cn";
inline constexpr std::string_view kLarkApiBase = "https://open.larksuite.com";

struct FeishuSettings {
  std::string api_base;
  std::string app_id;
  std::string app_secret;
};
// `appId` (letters, digits, "-", "_"), the `lark` toggle, then the secret `appSecret`.
Result<FeishuSettings> feishu_settings(const ChannelSettings& settings);
LimitedClient feishu_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// A cached tenant token with more than 300 s left for this secret, or a new one cached for
// its `expire` (600 to 7200 s). `tokens` must outlive each call.
Task<Result<std::string>> feishu_token(LimitedClient client, FeishuSettings feishu, AccessTokenCache& tokens);
// One Open API call with the tenant token, once more with a fresh token after a rejected one;
// the answer's JSON (null when it is not JSON). A refusal carries the HTTP status, and stands
// by it unless Feishu's code says the token was rejected or a frequency limit was reached.
Task<Result<Json, SendError>> feishu_request(std::string method, LimitedClient client, FeishuSettings feishu,
                                             std::string url, std::optional<OrderedJson> body,
                                             AccessTokenCache& tokens);
// The open_id of the app's bot.
Task<Result<std::string>> feishu_bot_info(LimitedClient client, FeishuSettings feishu, AccessTokenCache& tokens);

// A non-empty id of ASCII letters, digits, "-" and "_", else Feishu's sentence for it.
Result<void> feishu_id_ok(std::string_view id);
// Sends the text to a chat in pieces of 4000 characters; the first failure ends the send. A
// chat id Feishu cannot take refuses for good.
Task<SendResult> feishu_send(ChannelSettings settings, std::string chat_id, std::string text, AccessTokenCache& tokens,
                             http::HttpClientOptions options = {});

// Enters Feishu's sender, which the reply dispatcher uses for texts addressed to its chats.
Result<void> add_feishu_channel(ChannelsState& state);

}  // namespace qv::channels::feishu
