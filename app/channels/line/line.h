#pragma once
// A LINE Messaging API channel: the request form of its API with LINE's refusals in words,
// and the bot's own account.
//
// Thread safety: plain functions.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kLineApiBase = "https://api.line.me/v2/bot";
inline constexpr std::string_view kLineTokenRejected = "LINE rejected this channel access token.";

LimitedClient line_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// One call of `path` under the API base with the channel access token; the answer's JSON
// (null when it is not JSON).
Task<Result<Json>> line_request(LimitedClient client, std::string method, std::string path, std::string access_token,
                                std::optional<OrderedJson> body = std::nullopt);
// The bot's userId.
Task<Result<std::string>> line_bot_info(LimitedClient client, std::string access_token);

}  // namespace qv::channels
