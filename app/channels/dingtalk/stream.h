#pragma once
// DingTalk replies and Stream mode: a reply goes through the session webhook of the message
// while it is valid, else through the robot API; the Stream connection acknowledges every
// frame, keeps itself alive with WebSocket pings and hands robot messages to one worker per
// session behind a bounded queue.
//
// Thread safety: the session-webhook cache has its own lock; a session belongs to its runner.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/dingtalk/dingtalk.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::channels::dingtalk {

inline constexpr std::string_view kDingtalkLegacyBase = "https://oapi.dingtalk.com";
inline constexpr std::chrono::seconds kDingtalkSilence{120};
inline constexpr std::chrono::seconds kDingtalkTick{30};
inline constexpr std::size_t kDingtalkWebhooksKept = 500;

// The URL starts with the legacy API origin or the Open API base, each with "/".
bool dingtalk_webhook_allowed(std::string_view url);

// The session webhooks of received messages, by client id and chat key.
class DingtalkWebhooks {
 public:
  void remember(std::string_view client_id, std::string_view chat_key, std::string url, std::uint64_t expires_ms,
                std::uint64_t now_ms);
  // The URL while more than five minutes of it remain.
  std::optional<std::string> find(std::string_view client_id, std::string_view chat_key, std::uint64_t now_ms);

 private:
  qv::Mutex mu_;
  std::map<std::string, std::pair<std::string, std::uint64_t>, std::less<>> hooks_ GUARDED_BY(mu_);
};
// Kept in the channel state.
DingtalkWebhooks& dingtalk_webhooks(ChannelsState& state);

// Pieces of 4000 characters posted to a session webhook. An errcode DingTalk names refuses
// for good unless it says DingTalk is busy or the robot sent too fast; else the status decides.
Task<SendResult> dingtalk_reply(LimitedClient client, std::string url, std::string text);
// Pieces posted through the robot API to a "user:" or "group:" chat. A person DingTalk lists
// as unknown or not allowed refuses for good, a rate-limited one does not; a refusal carries
// the HTTP status (a token refused twice is the connection's trouble).
Task<SendResult> dingtalk_send(LimitedClient client, DingTalkSettings dingtalk, std::string chat_key, std::string text,
                               AccessTokenCache& tokens);

struct DingTalkMessage {
  std::string message_id;
  std::string sender_id;
  std::string sender_name;
  std::string chat_key;
  std::string text;
  std::optional<std::pair<std::string, std::uint64_t>> webhook;  // URL, expiry (Unix ms, 0: none)
  std::uint64_t created = 0;
};
std::string dingtalk_chat_key(bool group, std::string_view conversation_id, const std::optional<std::string>& staff_id);
std::optional<DingTalkMessage> dingtalk_parse_callback(const Json& frame);
std::optional<OrderedJson> dingtalk_ack_frame(const Json& frame);
// The worker's choice: the session webhook while more than 10 s of it remain (or it has no expiry).
bool dingtalk_webhook_usable(const DingTalkMessage& message, std::uint64_t now_ms);

RunnerFrame dingtalk_frame();
Task<Result<void>> run_dingtalk(TransportPass& pass);
struct DingtalkSessionSeams {
  http::HttpClientOptions http;
  std::optional<std::string> websocket_trust_pem;
};
Task<Result<void>> run_dingtalk_with(TransportPass& pass, DingtalkSessionSeams seams);

// Enters DingTalk's runner and its sender.
Result<void> add_dingtalk_channel(ChannelsState& state);

}  // namespace qv::channels::dingtalk
