#pragma once
// Starting, restarting and removing connections. `start_channel` is the one place that
// (re)starts a connection's runner and `delete_channel_connection` the one that removes a
// connection with its rows and secrets.
//
// Thread safety: any thread may call these. Starts of one connection run one after the
// other (the state's start lock of that id); registry locks are held for one map operation.

#include <string>
#include <string_view>

#include "app/channels/registries.h"
#include "app/core/result.h"

namespace qv::channels {

inline constexpr std::string_view kStatusOff = "Off";
inline constexpr std::string_view kStatusNotAvailable = "Not available";
inline constexpr std::string_view kStatusNeedsSetup = "Needs setup";
inline constexpr std::string_view kStatusStarting = "Starting";

void set_channel_status(ChannelsState& state, std::string_view id, std::string_view text);
void set_channel_display(ChannelsState& state, std::string_view id, std::optional<std::string> qr,
                         std::optional<std::string> note);
// Removes the runner entry only when it still carries `generation`.
void unregister_channel_runner(ChannelsState& state, std::string_view id, std::uint64_t generation);

// Stops what runs for the connection and starts it again as its record says: a runner, or
// the status "Off", "Not available" or "Needs setup". Never fails; the status tells.
void start_channel(ChannelsState& state, std::string_view id);

// What a removal did: whether the rows went (the runner must then be stopped even when a
// later step failed), and the first failure.
struct DeleteOutcome {
  bool rows_deleted = false;
  Result<void> result;
};

// Removes the connection's rows (keeping contacts, consent, opt-outs, outreach, inbound
// times, chat senders and preferences), its secrets, its webhook route and its live texts.
// The same transaction records the removal, which ends once the secrets are gone too.
DeleteOutcome delete_channel_connection(ChannelsState& state, std::string_view id);
// At start, before any connection runs: the secrets of each removal the last exit cut off are
// deleted and its record ends; one that fails again stays recorded for the next start.
void finish_cut_off_channel_removals(ChannelsState& state);

}  // namespace qv::channels
