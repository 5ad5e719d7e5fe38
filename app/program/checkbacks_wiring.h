#pragma once
// Check-backs in the running program: the `check_back` tool and its place in a companion's
// turn, the look of a due watch as a background task of its companion, the end of a watch in
// its conversation, and the pass at the end of every routine scheduler pass.

#include <cstdint>
#include <functional>

#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/program/app_handle.h"

namespace qv::tools {
struct ToolsState;
}

namespace qv::program {

// Before the tools run: the executor, and the definition a turn takes while `checkBacks` is on.
Result<void> add_check_back_tool(ipc::StateRegistry& state, tools::ToolsState& tools_state);

// At setup, after the background tasks are wired: the background runner records each look's
// outcome with its watch. The returned pass is what the routine scheduler runs last.
std::function<void(Db&, std::int64_t now_ms)> wire_check_backs(const AppHandle& app);

}  // namespace qv::program
