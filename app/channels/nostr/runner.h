#pragma once
// A running Nostr connection: a subscription on every relay, and the encrypted direct
// messages to the bot handled one at a time, each answered through the channel gate with an
// encrypted reply. The state {"floor", "cursor", "seen"} keeps a restart from answering old
// messages or any twice. Each reply goes through the reply dispatcher; one the relays did not
// take waits with the chat's waiting replies (`waiting_replies.h`) to be sent again, not made
// again, while the next messages are answered.
//
// Thread safety: one run per connection; its relay tasks and its inbound loop share only the
// event queue and the atomic cursor.

#include <cstdint>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::nostr {

inline constexpr std::size_t kNostrSeenKept = 500;

struct NostrState {
  std::vector<std::string> seen;  // oldest first
  std::uint64_t floor = 0;
  std::uint64_t cursor = 0;
};

// The stored state; a first start stores {"floor": now, "cursor": now, "seen": []}.
Result<NostrState> nostr_load_state(ChannelsState& state, std::string_view connection_id);
// {"floor", "cursor", "seen"}.
OrderedJson nostr_state_json(const NostrState& progress);

Task<Result<void>> run_nostr(TransportPass& pass);
RunnerFrame nostr_frame();

// Enters Nostr's runner and its sender.
Result<void> add_nostr_channel(ChannelsState& state);

}  // namespace qv::channels::nostr
