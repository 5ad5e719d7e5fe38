#pragma once
// The QQ bot gateway: one WebSocket of JSON frames, answered Hello with Identify (or Resume
// while an earlier gateway session can go on), heartbeats at four fifths of the gateway's
// interval and a watchdog on silence, C2C messages and group @-messages read into inbound
// messages, and one reply worker per connection that answers them in order over the HTTP
// API.
//
// Thread safety: a runner's gateway session and seen ids belong to its task; the reply
// worker is a task of its own fed through a queue; what the two share (the token cache, the
// reply references) keeps its own locks.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/channels/qqbot/qqbot.h"
#include "app/channels/registries.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::qqbot {

inline constexpr std::string_view kQqRejected = "QQ rejected this App ID or App Secret.";

// What lets a new connection resume the gateway session: both present means Resume.
struct QqGatewaySession {
  std::optional<std::uint64_t> seq;
  std::optional<std::string> session_id;
};

struct QqMessage {
  std::string id;
  std::string sender;  // the author's openid, also the sender's name
  std::string chat_key;
  std::string text;
  std::uint64_t time_ms = 0;  // 0 when missing or unreadable
};

// Hello's `/d/heartbeat_interval` clamped to 5000-120000 ms, four fifths of it; 33000 ms
// without one.
std::chrono::milliseconds qqbot_heartbeat_period(const Json& hello);
// The silence after which a tick ends the connection: three periods and 10 seconds.
std::chrono::milliseconds qqbot_silence_limit(std::chrono::milliseconds period);
OrderedJson qqbot_identify(const QqGatewaySession& session, std::string_view token);
std::optional<QqMessage> qqbot_parse_message(std::string_view type, const Json& d);
std::string qqbot_close_text(int code);
// 4006, 4007 and 4900-4913 end the gateway session, so the next connection identifies.
bool qqbot_close_ends_session(int code);
// RFC 3339 as Unix milliseconds; 0 when unreadable or before 1970.
std::uint64_t qqbot_time_ms(std::string_view text);

// Where the runner's requests and socket go; only tests set them.
struct QqSeams {
  http::HttpClientOptions http;
  std::optional<std::string> websocket_trust_pem;
};
// One runner per connection, its gateway session kept across reconnects.
ChannelRunner qqbot_runner(QqSeams seams = {});

// Outreach reaches a person only within an hour of their last message.
std::shared_ptr<const ChannelTraits> qqbot_traits();

// Enters QQ's runner and its sender.
Result<void> add_qqbot_channel(ChannelsState& state);

}  // namespace qv::channels::qqbot
