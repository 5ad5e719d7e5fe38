#pragma once
// A running Buzz connection: one attempt is one login to the workspace relay, the bot's
// profile name and rooms, a subscription per room, then the room messages meant for the bot,
// each through the channel gate and answered in its thread on the same socket. The state
// {"identity", "since", "seen"} keeps a restart from answering old messages or any twice;
// it counts only while the bot key and relay address are those of its identity.
//
// Thread safety: one attempt per connection. Its socket is read by one task and written by
// another, both on the attempt's own strand.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::buzz {

inline constexpr std::size_t kBuzzSeenKept = 500;
inline constexpr std::string_view kBuzzBadKey = "Buzz cannot use this private key.";

struct BuzzProgress {
  std::vector<std::string> seen;  // oldest first
  std::uint64_t since = 0;
};

// Adds the id (once), keeps the newest 500, and moves `since` forward to the event's time,
// never past a minute ahead of `now`.
void buzz_remember_seen(BuzzProgress& progress, const std::string& id, std::uint64_t at, std::uint64_t now);
// The stored progress when its identity is this one, else none seen from `now`.
BuzzProgress buzz_stored_progress(const OrderedJson& stored, std::string_view identity, std::uint64_t now);
// {"identity", "since", "seen"}.
OrderedJson buzz_state_json(const BuzzProgress& progress, std::string_view identity);
// ["REQ", "room-{index}", {"kinds":[9,40002],"#h":[room],"since": since - 1}].
OrderedJson buzz_room_subscription(std::size_t index, std::string_view room, std::uint64_t since);

Task<Result<void>> run_buzz(TransportPass& pass);
RunnerFrame buzz_frame();

// Enters Buzz's runner and its sender.
Result<void> add_buzz_channel(ChannelsState& state);

}  // namespace qv::channels::buzz
