#pragma once
// The shared-memory commands `shared_memory_status` and `shared_memory_set_all_harnesses`.
// They serve the settings and workspace windows only, and need the managed
// `shared_memory::Runtime`. (The page's embedding answer is a window command of the shell.)

#include "app/core/json.h"
#include "app/ipc/commands.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

inline constexpr std::string_view kSettingsOnly = "Only Settings can manage shared memory.";

void register_commands(ipc::CommandRegistry& registry);

// Sends `shared-memory-changed` with the snapshot to every window.
void emit_shared_memory_changed(ipc::EventSink& events, const OrderedJson& snapshot);

}  // namespace qv::shared_memory
