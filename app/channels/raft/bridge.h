#pragma once
// A running Raft connection: the CLI's bridge process, which calls the connection's route
// back when the agent has work, the wake endpoint it calls, and the check task, which reads
// pending messages through the CLI at start, after each accepted wake and at least once per
// interval, and answers them through a request-style turn. Wakes carry no content; the
// content is only ever read through the CLI.
//
// The connection's state holds `last_check` (the hash of the check output last handed to a turn)
// and `wakes` (wake key -> Unix seconds). The wake handler and the check task both rewrite
// it, so every rewrite runs under the connection's state lock.
//
// Thread safety: the state lock is kept in the channel state per connection id and held only around one
// read-and-write on the blocking pool, never across a wait.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::raft {

inline constexpr std::size_t kRaftWakeBodyBytes = 16384;
inline constexpr std::size_t kRaftLedgerEntries = 2000;
inline constexpr std::int64_t kRaftLedgerSeconds = 86399;
inline constexpr std::size_t kRaftCheckChars = 32000;

// "--profile", the profile, "agent", "bridge", then the wake channel and its address.
std::vector<std::string> raft_bridge_args(std::string_view profile, std::string_view wake_endpoint);
// {"ok": false, "error": code} with the status.
IngressResponse raft_wake_response(std::uint16_t status, std::string_view code);
bool raft_bridge_token_ok(const IngressRequest& request, std::string_view token);
// The `interval` setting clamped to 15..3600 seconds; 60 when it is not set.
std::chrono::seconds raft_check_interval(const ChannelSettings& settings);
// The check output without CRs and terminal escape sequences, trimmed.
std::string raft_clean_output(std::string_view output);
// Whether cleaned output says there is nothing pending.
bool raft_nothing_new(std::string_view cleaned);

// Reads the connection's state object (empty when unreadable or not an object), lets
// `change` edit it and writes it back, all under the connection's state lock. Blocks.
Result<void> update_raft_state(const ChannelsState& channels, std::string_view connection_id,
                               const std::function<void(OrderedJson&)>& change);

struct RaftWakeAnswer {
  IngressResponse response;
  bool wake = false;  // an accepted wake that is not a duplicate: check now
};
// The answer to one request on the connection's route. Blocks (the ledger is in the store).
RaftWakeAnswer raft_answer_request(const ChannelsState& channels, std::string_view connection_id,
                                   const IngressRequest& request, std::string_view token, std::int64_t now);

// One check: read pending messages, answer new ones with a turn and deliver the reply. The
// output is marked answered before its turn, so it is handed to a turn at most once, also when
// the turn or the delivery fails.
Task<Result<void>> raft_check_cycle(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                    std::string profile);
// The check loop: a cycle at once, then after each wake or interval, until cancelled.
Task<void> raft_check_task(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                           std::string profile, std::chrono::seconds interval, std::shared_ptr<StopSignal> wake);

Task<Result<void>> run_raft_bridge(TransportPass& pass);
RunnerFrame raft_frame();

// Raft answers inside the caller's request, so it takes no chat commands.
std::shared_ptr<const ChannelTraits> raft_traits();

// Enters Raft's runner and its sender.
Result<void> add_raft_channel(ChannelsState& state);

}  // namespace qv::channels::raft
