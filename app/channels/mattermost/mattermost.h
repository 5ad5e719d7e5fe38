#pragma once
// A Mattermost bot through the server's REST API v4 and its WebSocket: the token checked
// against users/me (the bot's own id and name), "posted" events of direct channels turned
// into inbound messages, and replies posted in pieces of 4000 characters with mentions
// turned off. The connection's runner keeps the socket open and answers each direct message
// through the channel core and the outbox (a post refused for the token waits for it, and
// the socket stays open); it pings the server every 30 s and opens a new socket when
// nothing came for 90 s.
//
// Thread safety: nothing is kept between calls.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::mattermost {

inline constexpr std::string_view kMattermostTokenRejected = "Mattermost rejected this token.";
inline constexpr std::size_t kMattermostPieceChars = 4000;

struct MattermostBot {
  std::string id;
  std::string username;
};

// The address the API paths go after: trimmed, without trailing "/" and without an
// "/api/v4" the person wrote at its end (the paths carry it themselves).
std::string mattermost_api_base(std::string_view url);

Task<Result<MattermostBot>> mattermost_me(std::string server, std::string token, std::chrono::milliseconds limit);

// A direct message that someone other than the bot wrote, from one WebSocket event.
std::optional<InboundMessage> mattermost_parse_event(const Json& event, std::string_view bot_id);

// Posts the text in pieces; a refusal carries the server's HTTP status.
Task<SendResult> mattermost_send(std::string server, std::string token, std::string channel_id, std::string text);
// A post the server answered with `status` (outside 200-299): a rejected token is the
// connection's trouble and never stands for the text; any other 4xx but 408 and 429 stands.
SendError mattermost_post_refusal(int status);

// One socket run; it always ends with the error that ended it ("Needs setup" aside).
Task<Result<void>> run_mattermost(TransportPass& pass);

RunnerFrame mattermost_frame();

// The checks before the program writes into a Mattermost channel on its own: the server's
// address (handed on without trailing slashes) and the token.
std::shared_ptr<const ChannelTraits> mattermost_traits();

// Enters Mattermost's runner and its sender.
Result<void> add_mattermost_channel(ChannelsState& state);

}  // namespace qv::channels::mattermost
