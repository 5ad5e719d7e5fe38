#pragma once
// The Zalo Bot Platform API that Zalo bots and ClawBot tokens both use: every call is a POST
// of "{base}/bot{token}/{method}" with a JSON body, answered by an "ok"/"result" envelope.
//
// Thread safety: plain functions.

#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kZaloApiBase = "https://bot-api.zaloplatforms.com";

// An envelope's result, or the long poll's "no updates" (a result of its own).
struct ZaloAnswer {
  bool no_updates = false;
  Json result;
};

LimitedClient zalo_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// A call with a Zalo bot's token.
Task<Result<ZaloAnswer>> zalo_request(LimitedClient client, std::string token, std::string method, OrderedJson body);
// A call with a ClawBot token: its own client, connecting within 10 s, the call within `limit`.
Task<Result<ZaloAnswer>> zalo_clawbot_request(std::string token, std::string method, OrderedJson body,
                                              std::chrono::seconds limit, http::HttpClientOptions options = {});
// A Zalo bot token's shape: digits, a colon, a secret without white space.
Result<void> zalo_bot_token(std::string_view token);
// A ClawBot token's shape: ASCII digits, a colon, then ASCII letters, digits, "-" or "_".
Result<void> zalo_clawbot_token(std::string_view token);

struct ZaloBot {
  std::string id;
  std::string account_name;
};
Task<Result<ZaloBot>> zalo_get_me(LimitedClient client, std::string token);

}  // namespace qv::channels
