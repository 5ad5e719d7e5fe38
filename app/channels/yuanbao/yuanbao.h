#pragma once
// A Yuanbao bot: the signed sign-in that gives the token its WebSocket connection binds with.
//
// Thread safety: plain functions.

#include <chrono>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::yuanbao {

inline constexpr std::string_view kYuanbaoApiBase = "https://bot.yuanbao.tencent.com";
inline constexpr std::string_view kYuanbaoSocketUrl = "wss://bot-wss.yuanbao.tencent.com/wss/connection";

// The sign-in base and the bot connection's address; QUONVELLI_YUANBAO_URL and
// QUONVELLI_YUANBAO_WS_URL, when set, stand for them (a loopback platform).
std::string yuanbao_api_base();
std::string yuanbao_socket_url();

struct YuanbaoSignIn {
  std::string token;
  std::string bot_id;
  std::string source;
};

// The sign-in request for the App ID, signed with the App Secret (which is never sent), tried
// up to four times while the platform answers busy, `busy_wait` apart. `options` and
// `busy_wait` only differ in tests.
Task<Result<YuanbaoSignIn>> yuanbao_sign_in(std::string app_id, std::string app_secret,
                                            http::HttpClientOptions options = {},
                                            std::chrono::milliseconds busy_wait = std::chrono::seconds(1));

}  // namespace qv::channels::yuanbao
