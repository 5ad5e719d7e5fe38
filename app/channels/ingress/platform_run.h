#pragma once
// What the messaging platforms that call the program over HTTP share around their request
// loops: the start-time baseline kept in the connection state, the duplicate filter of
// inbound messages (`since` and `seen`), the per-message hand-off that remembers which
// replies are still being worked on, and the replay at start of replies stored but never
// delivered.
//
// Thread safety: the state helpers are called from one request loop at a time (the state
// has no lock of its own); the table of running replies is kept in the channel state behind its
// mutex, held for one lookup or change.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/ingress/request.h"
#include "app/channels/outbox.h"
#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::size_t kPlatformSeenIds = 500;
inline constexpr std::uint64_t kPlatformSinceTolerance = 60;

// Sets `since` to the current Unix second unless the state holds a non-negative integer
// there already. Runs on the blocking pool.
Task<Result<void>> since_baseline(ChannelsState& state, std::string connection_id);

// Opens the connection's route off the LAN (`open_ingress_route`), shows its address and sets
// the baseline; a baseline that cannot be kept takes the route down again. The settings must
// outlive the wait.
Task<Result<OpenRoute>> open_baselined_route(ChannelsState& state, std::string connection_id,
                                             const ChannelSettings& settings);

// The duplicate filter on a state already read (a non-object reads as empty): false when the
// message predates `since` by more than 60 s or its id is in `seen`; otherwise the id is
// appended (the last 500 kept) and true. The caller saves the state before handing on.
bool admit_platform_message(OrderedJson& state, std::string_view message_id, std::uint64_t message_time);

enum class PlatformIntake { take, drop, state_unavailable };
struct PlatformAdmission {
  PlatformIntake intake = PlatformIntake::drop;
  std::string error;  // for state_unavailable
};
// Loads the state, runs the filter, lets `touch` change the accepted state further (Teams'
// service addresses), and saves it; on the blocking pool.
Task<PlatformAdmission> admit_platform_message(ChannelsState& state, std::string connection_id,
                                               std::string message_id, std::uint64_t message_time,
                                               std::function<void(OrderedJson&)> touch = {});

// Consecutive pieces of `chars` characters (the last may be shorter), never splitting one;
// none for an empty text.
std::vector<std::string> cut_in_pieces(std::string_view text, std::size_t chars);

// True while a per-message task of the connection works on the message key.
bool platform_reply_running(ChannelsState& state, std::string_view connection_id, std::string_view message_key);

// The outbox protocol for one accepted message (`answer_inbound_message`), with the key marked
// running until it ends so that a replay never sends the same row beside it.
Task<void> answer_platform_message(ChannelsState& state, ChannelConnection connection, std::string message_key,
                                   InboundMessage message, ReplySend send);

// Sends each stored reply of the connection once, in listed order, skipping rows whose task
// still runs. Each row is then deleted whatever the outcome (a stored reply is tried once per
// start); a failed send is logged with `failure_log` ("{}" the error).
Task<void> replay_stored_replies(ChannelsState& state, std::string connection_id, ReplySend send,
                                 std::string_view failure_log);

}  // namespace qv::channels
