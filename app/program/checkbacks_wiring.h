#pragma once
// Check-backs in the running program: the `check_back` tool and its place in a companion's
// turn, the look of a due watch as a background task of its companion, the end of a watch in
// its conversation, and the pass at the end of every routine scheduler pass.

#include <cstdint>
#include <functional>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/program/app_handle.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::tools {
struct ToolsState;
}
namespace qv::routines {
class RoutinesStore;
}

namespace qv::program {

// Before the tools run: the executor, and the definition a turn takes while `checkBacks` is on.
Result<void> add_check_back_tool(ipc::StateRegistry& state, tools::ToolsState& tools_state,
                                 AsyncRuntime* runtime);

// At setup, after the background tasks are wired: the background runner records each look's
// outcome with its watch and wakes the watches waiting on a task that ended, asking
// `request_pass` for the pass that looks at them. The returned pass is what the routine
// scheduler runs last.
std::function<void(Db&, std::int64_t now_ms)> wire_check_backs(const AppHandle& app, std::function<void()> request_pass);

// Before the commands run: a selected conversation's check-ins expire, and a deleted one's
// open check-backs are cancelled (the windows are told).
Result<void> manage_conversation_hooks(ipc::StateRegistry& state);

// A deleted companion's open check-backs are cancelled; failures are dropped.
void cancel_companion_check_backs(const routines::RoutinesStore& store, std::string_view companion_id);

}  // namespace qv::program
