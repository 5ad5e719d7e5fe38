#pragma once
// Feishu's event connection: the message events read into messages for the companion (mention
// placeholders resolved, group messages only when they mention the app's bot), the worker that
// answers them in order with replies to the message, and the session that asks for the
// WebSocket address, pings, acknowledges every data frame and queues the messages.
//
// Thread safety: one session runs per connection; its worker is a task of its own that shares
// only the bounded queue with it.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/async/task.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/feishu/feishu.h"
#include "app/channels/feishu/frames.h"
#include "app/channels/runner/frame.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::feishu {

inline constexpr std::string_view kFeishuRejected = "Feishu rejected this App ID or App Secret.";
inline constexpr std::string_view kFeishuSilent = "Feishu stopped answering; reconnecting.";
inline constexpr std::string_view kFeishuDropped = "Feishu event connection dropped.";
inline constexpr std::string_view kFeishuClosed = "Feishu closed the event connection.";
inline constexpr std::chrono::seconds kFeishuDefaultPing{120};

struct FeishuMessage {
  std::string message_id;
  std::string sender_id;
  std::string chat_id;
  std::string text;
  std::uint64_t create_time = 0;  // Unix ms; 0 when not given
};

// The text with the bot's mentions removed and the others written as "@name", white space
// runs made single spaces; and whether the bot was mentioned.
std::pair<std::string, bool> feishu_resolve_mentions(std::string_view text, const Json& mentions,
                                                     const std::optional<std::string>& bot_open_id);
// A person's text message from an "im.message.receive_v1" payload: direct, or in a group
// when it mentions the bot.
std::optional<FeishuMessage> feishu_parse_message(const Json& payload, const std::optional<std::string>& bot_open_id);

struct FeishuEndpoint {
  std::string url;
  std::chrono::seconds ping_interval{kFeishuDefaultPing};
  std::uint64_t service = 0;
};
// "PingInterval" when a positive integer, clamped to 10..600 s.
std::optional<std::chrono::seconds> feishu_ping_interval(const Json& config);
Result<FeishuEndpoint> feishu_event_endpoint(const Json& answer);
// A tick finds the connection silent after more than three intervals and 30 s.
inline std::chrono::seconds feishu_silence_limit(std::chrono::seconds interval) { return 3 * interval + std::chrono::seconds(30); }

RunnerFrame feishu_frame();
Task<Result<void>> run_feishu(TransportPass& pass);

// Test seams: where the session connects and with which client options.
struct FeishuSessionSeams {
  http::HttpClientOptions http;
  std::optional<std::string> websocket_trust_pem;
};
Task<Result<void>> run_feishu_with(TransportPass& pass, FeishuSessionSeams seams);

}  // namespace qv::channels::feishu
