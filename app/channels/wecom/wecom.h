#pragma once
// A WeCom AI bot in long-connection mode: its settings, the JSON frames of its WebSocket and
// the sign-in that opens a socket and subscribes with the bot id and secret.
//
// Thread safety: plain functions; a socket belongs to the coroutine that opened it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/secrets.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::wecom {

inline constexpr std::string_view kWecomSocketUrl = "wss://openws.work.weixin.qq.com";
inline constexpr std::chrono::milliseconds kWecomSubscribeLimit{20'000};

struct WecomSettings {
  std::string bot_id;
  std::string secret;
};
// `botId` (letters, digits, "-", "_"), then the secret `secret`.
Result<WecomSettings> wecom_settings(const ChannelSettings& settings);

// "{prefix}_{16 random lower-case hex digits}".
std::string request_id(std::string_view prefix);
// {"cmd", "headers": {"req_id"}, "body"} as text.
std::string wecom_frame(std::string_view cmd, std::string_view req_id, const OrderedJson& body);
// A frame read as a JSON object, control characters turned into spaces when it does not parse.
std::optional<Json> wecom_parse_frame(std::string_view text);
// "/headers/req_id" when it is a non-empty string.
std::optional<std::string> wecom_req_id(const Json& frame);
// (code, message) when the answer's `errcode` is a non-zero integer.
std::optional<std::pair<std::int64_t, std::string>> wecom_error(const Json& answer);

// Opens the long connection at `url` (within 20 s) and subscribes; the open socket once WeCom
// accepted within `answer_limit`. `url` and `answer_limit` only differ in tests.
Task<Result<std::unique_ptr<ChannelSocket>>> wecom_connect(WecomSettings wecom, std::string url = std::string(kWecomSocketUrl),
                                                           std::chrono::milliseconds answer_limit = kWecomSubscribeLimit);

}  // namespace qv::channels::wecom
