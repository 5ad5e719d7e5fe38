#pragma once
// A Discord bot: REST API v10 with the bot token for the bot's own account, the gateway
// address and replies (pieces of 2,000 characters), and the gateway WebSocket that the
// connection's run keeps open: Hello, Identify or Resume, heartbeats at the interval the
// gateway asks for, and direct messages handed to the channel core. The session is stored
// with the connection, so a restarted runner resumes it.
//
// Thread safety: the REST calls keep nothing between calls. The gateway state of a run is
// shared by its line loop and its turns under its own lock.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::discord {

inline constexpr std::string_view kDiscordRejected = "Discord rejected this bot";

struct DiscordGatewayState {
  std::optional<std::uint64_t> seq;
  std::optional<std::string> session_id;
  std::optional<std::string> resume_url;
  std::uint32_t resume_attempts = 0;  // never stored
};

// {"session_id","resume_url","seq"}, each null when unknown.
OrderedJson discord_state_json(const DiscordGatewayState& state);
DiscordGatewayState discord_state_from(const OrderedJson& stored);
// READY's "d"."session_id" and "d"."resume_gateway_url" where given, and "s".
void discord_take_session(DiscordGatewayState& state, const Json& ready);
void discord_forget(DiscordGatewayState& state);
// The Resume frame while at most two refused resumes were counted and the session is known.
std::optional<OrderedJson> discord_resume_frame(const DiscordGatewayState& state, std::string_view token);
OrderedJson discord_identify_frame(std::string_view token);
// "d"."heartbeat_interval" of a Hello, within 1 to 300 seconds; 45 seconds without one.
std::chrono::milliseconds discord_heartbeat_interval(const Json& hello);
// The text of a closed gateway; rejections begin with "Discord rejected this bot".
std::string discord_close_text(const std::optional<ChannelSocket::CloseFrame>& close);
// "/channels/{id}/messages" for an id of digits only.
Result<std::string> discord_messages_path(std::string_view channel_id);
// A direct message from a person in a MESSAGE_CREATE frame, and the message's id.
struct DiscordInbound {
  std::string message_id;
  InboundMessage message;
};
std::optional<DiscordInbound> discord_inbound(const Json& frame, std::string_view bot_user);

// Posts the text in pieces. A refusal carries Discord's HTTP status; a rejected token (401)
// is the connection's trouble, never this text's, so it does not refuse for good.
Task<SendResult> discord_send(std::string token, std::string channel_id, std::string text,
                              http::HttpClientOptions options);

// Where the gateway is when "/gateway/bot" names none; only tests point it elsewhere.
struct DiscordGateway {
  std::string fallback_url = "wss://gateway.discord.gg/";
  http::HttpClientOptions options;  // for the REST calls
};

// One run: the bot check, then gateway connections until an error or the connection is off.
Task<Result<void>> run_discord(TransportPass& pass, DiscordGateway gateway);

RunnerFrame discord_frame();

// The checks before the program writes into a Discord channel on its own (the bot token) or
// shows typing there (a numeric channel id too).
std::shared_ptr<const ChannelTraits> discord_traits();

// Enters Discord's runner and its sender.
Result<void> add_discord_channel(ChannelsState& state, DiscordGateway gateway = {});

}  // namespace qv::channels::discord
