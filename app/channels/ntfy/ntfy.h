#pragma once
// ntfy: one topic of an ntfy server as a two-way channel. The runner keeps a streaming
// subscription to the topic open (one JSON event a line), hands every published message to the
// message gate and publishes the reply on the same topic, tagged so that the subscription skips
// the bot's own publications. The id of the last handled message is the connection's cursor.
// On a topic read without an access token whoever publishes is unproven, so messages are
// answered as a guest at most; with a token the topic is a private one of its account. A
// message whose turn or reply fails ends the run before the cursor moves past it, so every
// new subscription brings it again; the state holds the cursor alone. A reply waits in the
// outbox under its message's id until it went, so the message's next delivery sends only the
// pieces that did not, without a second turn.
//
// Thread safety: a runner's line buffer belongs to its session; the store calls run on the
// blocking pool.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::ntfy {

inline constexpr std::string_view kNtfyOwnTag = "quonvelli-agent";
inline constexpr std::size_t kNtfyPieceChars = 4096;
inline constexpr std::size_t kNtfyLineBytes = 1'000'000;
inline constexpr std::string_view kNtfyTokenRejected = "ntfy rejected this access token.";
inline constexpr std::string_view kNtfyTopicMissing = "ntfy topic not found on this server.";

// "Basic" and the base64 of a "user:password" secret, "Bearer" and any other; none for a
// missing or blank secret.
std::optional<std::string> auth_header_value(const std::optional<std::string>& secret);
// The authorization header of the connection's `token` secret, when it gives one.
std::optional<http::HttpHeader> ntfy_auth_header(const ChannelSettings& settings);
// True when the `token` secret gives no authorization header: anyone may publish on the
// topic, so its senders are unproven.
bool ntfy_topic_open(const ChannelSettings& settings);

// The trimmed stored cursor when it is a non-empty text, else `now_s` in decimal.
std::string ntfy_start_since(const OrderedJson& since, std::int64_t now_s);

// Publishes the trimmed text on the topic in pieces of `kNtfyPieceChars` characters. A
// refusal carries the server's HTTP status; a rejected token or a missing topic never stands
// for the text.
Task<SendResult> ntfy_send(ChannelSettings settings, std::string text);

// The message event of one stream line, when it is one to answer: its text and its id.
struct NtfyMessage {
  std::string text;
  std::string id;  // empty when the event has none
};
std::optional<NtfyMessage> ntfy_message_of_line(std::string_view line);
// The message as the gate takes it: the topic is its sender and its chat.
InboundMessage ntfy_inbound_message(const ChannelSettings& settings, const std::string& topic, std::string text);

RunnerFrame ntfy_frame();
Task<Result<void>> run_ntfy(TransportPass& pass);

// A topic only answers inside the person's own request: its readers are no outreach contacts.
std::shared_ptr<const ChannelTraits> ntfy_traits();

// Enters the runner and the sender.
Result<void> add_ntfy_channel(ChannelsState& state);

}  // namespace qv::channels::ntfy
