#pragma once
// The memory area's tools as the program wires them: the wiki tool's executor.

#include <memory>

#include "app/core/result.h"

namespace qv::chat {
struct Chat;
}

namespace qv::tools {
struct ToolsState;
}

namespace qv::program {

// Registers the "wiki" route; the call's turn tells whether it read outside content.
Result<void> add_memory_tools(tools::ToolsState& state, std::shared_ptr<chat::Chat> chat);

}  // namespace qv::program
