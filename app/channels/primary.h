#pragma once
// The primary companion: the one that inherits the channel connections of a deleted
// companion. Stored as the "primary_companion" row of `channel_prefs`.
//
// Thread safety: every function may be called from any thread; each opens its own store
// connection.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/channels/registries.h"
#include "app/core/result.h"

namespace qv::channels {

// The stored id; none when unset, empty or unreadable.
std::optional<std::string> load_primary_companion(const ChannelsStore& store);
// Stores the id, or clears the choice without one.
Result<void> save_primary_companion(const ChannelsStore& store, const std::optional<std::string>& companion_id);

// After a companion was deleted: clears the primary choice when it named that companion,
// moves its connections to the primary companion (when set and among `remaining`, else the
// first of `remaining` other than the deleted one) and restarts the enabled ones. Gives the
// number of connections moved; failures move nothing further.
std::size_t move_connections_of_deleted_companion(ChannelsState& state, std::string_view deleted_id,
                                                  const std::vector<std::string>& remaining);

}  // namespace qv::channels
