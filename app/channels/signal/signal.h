#pragma once
// Signal through a signal-cli daemon that the person runs with its HTTP interface: JSON-RPC
// calls at "/api/v1/rpc" (each with a fresh id), replies sent in pieces of 6000 characters,
// envelopes of its server-sent event stream turned into inbound messages (direct text from
// someone other than the account), and the connection's runner, which follows that stream
// for the account and answers each message through the channel core. There is no cursor:
// only what arrives while the stream is open is seen.
//
// Thread safety: no shared state; a runner's buffer belongs to its session.

#include <cstddef>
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

namespace qv::channels::signal {

inline constexpr std::size_t kSignalPieceChars = 6000;
inline constexpr std::size_t kSignalEventBufferBytes = 1'000'000;

// 32 hex digits: 16 of a random 64-bit value, then 16 of a count of the process's calls that
// starts at 1.
std::string signal_rpc_id();

// The call's "result" (null when it has none, or on a 201). A failure carries the daemon's
// HTTP status; a JSON-RPC error stands for good only when it is signal-cli's user error (-1),
// as for a recipient that is not registered.
Task<Result<Json, SendError>> signal_rpc(std::string daemon, std::string method, OrderedJson params);

Task<SendResult> signal_send(std::string daemon, std::string account, std::string target, std::string text);

// A direct text from someone other than `account` (whitespace removed, ASCII case ignored).
std::optional<InboundMessage> signal_parse_envelope(const Json& event, std::string_view account);

// Cuts the complete event blocks off the front of `buffer` and gives the JSON data of each
// "receive" block (or of a block without an event name), in order.
std::vector<Json> signal_take_events(std::string& buffer);

// Every Unicode white space character removed.
std::string without_white_space(std::string_view text);

// One stream session; every end is an error.
Task<Result<void>> run_signal(TransportPass& pass);

RunnerFrame signal_frame();

// The checks before the program writes into a Signal chat on its own or shows typing: the
// linked number and the daemon's address (handed on without trailing slashes).
std::shared_ptr<const ChannelTraits> signal_traits();

// Enters Signal's runner and its sender (replies and typing).
Result<void> add_signal_channel(ChannelsState& state);

}  // namespace qv::channels::signal
