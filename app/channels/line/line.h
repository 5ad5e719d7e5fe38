#pragma once
// A LINE Messaging API channel: the request form of its API with LINE's refusals in words,
// the bot's own account, replies as text batches (with the reply token while it is fresh,
// else pushed), the signed webhook read into events with the bot's mention taken out, the
// per-event turn and the connection's runner on the inbound server.
//
// Thread safety: plain functions; the runner's request loop is the only writer of the
// connection state, and the per-event turns run beside it touching only the outbox.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/common/platform_client.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {
class ChannelsState;
struct ChannelConnection;
}  // namespace qv::channels

namespace qv::channels::line {

inline constexpr std::string_view kLineApiBase = "https://api.line.me/v2/bot";
inline constexpr std::string_view kLineTokenRejected = "LINE rejected this channel access token.";
inline constexpr std::size_t kLinePieceChars = 5000;
inline constexpr std::size_t kLineBatchMessages = 5;
inline constexpr std::chrono::seconds kLineReplyTokenLife{49};

// The API base: QUONVELLI_LINE_URL when set (a test peer of the whole program), else LINE's.
std::string line_api_base();

LimitedClient line_client(std::chrono::seconds limit, http::HttpClientOptions options = {});
// One call of `path` under the API base with the channel access token; the answer's JSON
// (null when it is not JSON). A failure carries LINE's HTTP status; a rejected token (401) is
// the connection's trouble, so it never refuses a message for good.
Task<Result<Json, SendError>> line_request(LimitedClient client, std::string method, std::string path,
                                           std::string access_token, std::optional<OrderedJson> body);
// The bot's userId.
Task<Result<std::string>> line_bot_info(LimitedClient client, std::string access_token);

// The reply as batches (JSON arrays) of at most 5 text messages of 5000 characters.
std::vector<OrderedJson> line_messages(std::string_view text);

// An event's reply token and the monotonic moment the webhook handed it over.
struct LineReplyToken {
  std::string token;
  std::chrono::steady_clock::time_point handed_over;
};

// A chat id LINE can push to: 2 to 64 ASCII letters and digits.
bool line_chat_id_valid(std::string_view id);

// Sends the reply: its first batch with the token while at most 49 whole seconds old at
// `now`, everything else (or all, once the reply request failed) by push.
// A chat id LINE cannot push to refuses for good.
Task<SendResult> line_send(ChannelSettings settings, std::string chat_id, std::string text,
                           std::optional<LineReplyToken> reply_token, std::chrono::steady_clock::time_point now,
                           http::HttpClientOptions options = {});

// A mention of the bot as (index, length) in UTF-16 units.
std::optional<std::pair<std::uint64_t, std::uint64_t>> line_self_mention(const Json& mentionee);
// The text with the bot's mentions taken out and the words around them kept apart by one
// space, trimmed; none when the bot is not mentioned.
std::optional<std::string> line_mention_text(std::string_view text, const Json& message);

struct LineEvent {
  std::string key;
  std::string sender_id;
  std::string chat_id;
  std::string text;
  std::optional<std::string> reply_token;
  std::uint64_t time = 0;
};
// The events of a webhook body worth a turn, in order; `now_s` dates those without a time.
std::vector<LineEvent> line_events(const Json& body, std::string_view bot_user_id, std::uint64_t now_s);

// "x-line-signature" against the base64 HMAC-SHA256 of the raw body under the channel secret.
bool line_signature_ok(const IngressRequest& request, std::string_view channel_secret);

// One POST: the signature, the body, the duplicate filter, and a turn started per event.
Task<IngressResponse> line_webhook(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                   IngressRequest request, std::string channel_secret, std::string bot_user_id,
                                   http::HttpClientOptions options);

RunnerFrame line_frame();
TransportRun line_run(http::HttpClientOptions options);
// Enters LINE's runner and its sender.
Result<void> add_line_channel(ChannelsState& state, http::HttpClientOptions options = {});

}  // namespace qv::channels::line
