#pragma once
// The channel commands of the front end. Handlers are plain functions of the calling
// window's label and the area's state, so they run the same behind the dispatcher and in
// tests; `register_commands` puts them in the registry.

#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::channels {

inline constexpr std::string_view kOnlySettings = "Only Settings can manage channels.";

// True for the windows labelled exactly "settings" or "workspace".
bool is_settings_or_workspace_window(std::string_view window);

// The catalogue in its order; served to every window.
OrderedJson channel_catalog();

// Registers every channel command with its argument keys.
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::channels
