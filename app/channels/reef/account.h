#pragma once
// A Reef connection's account and friends: the identity step (load or make the keys, sign
// in by e-mail, register the handle once), the connected step (publish which connection
// holds the handle, fetch the friend code, show the display line), and the friends
// synchronisation that sends friend requests once, accepts the peers' requests and pins
// each active friend's keys as first seen, reporting later changes instead of taking them.
//
// Thread safety: the handles registry is behind one lock, held for one insertion or lookup.
// A connection's state is written only by its own runner task.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/async/task.h"
#include "app/channels/reef/envelope.h"
#include "app/channels/reef/identity.h"
#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::reef {

using ReefPins = std::map<std::string, ReefPin, std::less<>>;

struct ReefFriendItem {
  std::string handle;
  std::optional<std::string> code;
  bool operator==(const ReefFriendItem&) const = default;
};

// The running connection of each "{relay}\n{handle}"; entries stay as long as the channel state.
class ReefHandles {
 public:
  void put(const std::string& key, const std::string& connection_id) EXCLUDES(mu_);
  std::optional<std::string> find(std::string_view key) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_ GUARDED_BY(mu_);
};
ReefHandles& reef_handles(ChannelsState& state);

// The services' wall clock in Unix seconds, never below 0.
std::uint64_t reef_now(const ChannelsState& state);

ReefPins reef_pins(const OrderedJson& state);
std::vector<ReefFriendItem> reef_friend_entries(std::string_view setting);

// Registered: the relay context to work with; waiting: the sign-in mail is out.
struct ReefWaiting {};
using ReefIdentityOutcome = std::variant<ReefRelay, ReefWaiting>;
// The relay context it gives signs with `timestamps`.
Task<Result<ReefIdentityOutcome>> reef_identity_step(ChannelsState& state, std::string connection_id,
                                                     ChannelSettings settings,
                                                     std::shared_ptr<ReefTimestamps> timestamps);
Task<Result<void>> reef_connected_step(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                       ReefRelay relay);
// An optional warning naming the friends whose keys changed.
Task<Result<std::optional<std::string>>> reef_sync_friends(ChannelsState& state, std::string connection_id,
                                                           ChannelSettings settings, ReefRelay relay);

// The connection's state as an object; an unreadable one is empty.
Task<OrderedJson> reef_load_state(ChannelsState& state, std::string connection_id);
Task<Result<void>> reef_save_state(ChannelsState& state, std::string connection_id, OrderedJson json);

}  // namespace qv::channels::reef
