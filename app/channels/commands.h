#pragma once
// The channel commands of the front end. Handlers are plain functions of the calling
// window's label and the area's state, so they run the same behind the dispatcher and in
// tests; `register_commands` puts them in the registry.

#include <optional>
#include <string>
#include <string_view>

#include "app/channels/registries.h"
#include "app/companions/companions.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::channels {

inline constexpr std::string_view kOnlySettings = "Only Settings can manage channels.";
inline constexpr std::string_view kOnlySettingsAndStudio =
    "Only Settings and the Studio can choose the primary companion.";

// True for the windows labelled exactly "settings" or "workspace".
bool is_settings_or_workspace_window(std::string_view window);

// The catalogue in its order; served to every window.
OrderedJson channel_catalog();
Result<OrderedJson> channel_list(std::string_view window, const ChannelsState& state);
// Removes the connection and stops its runner; null on success.
Result<void> channel_remove(std::string_view window, ChannelsState& state, std::string_view id);

Result<OrderedJson> channel_guard_get(std::string_view window, const ChannelsStore& store);
// `guard` is the argument as received; a value that is no guard is refused as an invalid
// argument before the window check.
Result<OrderedJson> channel_guard_set(std::string_view window, const ChannelsStore& store, const Json& guard);

Result<OrderedJson> channel_senders(std::string_view window, const ChannelsStore& store);
Result<void> channel_sender_role(std::string_view window, const ChannelsStore& store, std::string_view connection_id,
                                 std::string_view sender_id, std::string_view role);
Result<void> channel_sender_remove(std::string_view window, const ChannelsStore& store,
                                   std::string_view connection_id, std::string_view sender_id);

OrderedJson primary_companion_get(const ChannelsStore& store);
// `settings` are the live companion settings the lookup of the companion reads.
Result<void> primary_companion_set(std::string_view window, const ChannelsStore& store, const companions::CompanionsStore& companion_store,
                                   const companions::CompanionSettings& settings, ipc::EventSink& events,
                                   const std::optional<std::string>& companion_id);

// Registers every channel command with its argument keys. Needs a `ChannelsState` and the
// settings area's `Shared` in the shell's state registry.
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::channels
