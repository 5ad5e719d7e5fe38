#pragma once
// Coding agents' hook events (Claude Code and Codex): a prompt event notes the turn for a
// later capture and may bring back recalled context; a "Stop" with the agent's last message
// hands the noted prompt and that message to the live capture. The program's own coding
// agents are left out.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

// One hook event line. Returns the context for a prompt, if any; `events` reaches the page
// that embeds the prompt (null: recall without vectors).
Task<std::optional<std::string>> shared_memory_harness_turn(Runtime& runtime, AsyncRuntime& async, Json event,
                                                            ipc::EventSink* events = nullptr);

}  // namespace qv::shared_memory
