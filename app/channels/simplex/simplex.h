#pragma once
// SimpleX Chat through the person's own simplex-chat command-line client, run as a
// WebSocket server ("simplex-chat -p 5225"): the runner asks for the contacts once, accepts
// contact requests when the connection says so, and answers received direct text messages
// through the channel core with "/_send" commands in pieces of 6000 characters. Every
// command carries a correlation id from one counter per socket (contacts-1, then accept-2,
// send-3, ...). Nothing is stored: no state, no outbox, no seen list.
//
// Thread safety: the socket, the counter and the contact names belong to one runner task.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/runner/websocket.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::simplex {

inline constexpr std::size_t kSimplexPieceChars = 6000;
inline constexpr std::string_view kSimplexBadContact = "SimpleX contact id was invalid.";

// Contact id -> display name, for one socket.
using SimplexContactNames = std::map<std::string, std::string, std::less<>>;

// One socket's command side: the counter and the names the contacts answer gave.
struct SimplexLink {
  ChannelSocket& socket;
  std::uint64_t counter = 1;
  SimplexContactNames names;
};

// The request id of a contactRequest body: its `contactRequestId`, else the one of its
// `contactRequest`; a number or a string.
std::optional<std::string> simplex_contact_request_id(const Json& body);

// Fills the names from the contacts answer's body; a later answer replaces the names of
// the ids it holds.
void simplex_contact_names(const Json& body, SimplexContactNames& names);

// The "/_send @{id} json [...]" command of one piece; a target that is not a contact id of
// digits is refused, so nothing but the contact id reaches the command line.
Result<std::string> simplex_send_command(std::string_view target, std::string_view piece);

// One chat item: a received direct text is answered through the gate; anything else is
// passed over. The error is the gate's or a failed send.
Task<Result<void>> simplex_handle_event(ChannelsState& state, const ChannelConnection& connection, const Json& item,
                                        SimplexLink& link);

// One socket run; it always ends with the error that ended it.
Task<Result<void>> run_simplex(TransportPass& pass);

RunnerFrame simplex_frame();

// SimpleX answers only while a message is being replied to.
std::shared_ptr<const ChannelTraits> simplex_traits();

// Enters SimpleX's runner (its settings check is entered with the open-protocol checks).
Result<void> add_simplex_channel(ChannelsState& state);

}  // namespace qv::channels::simplex
