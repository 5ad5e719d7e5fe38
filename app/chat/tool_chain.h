#pragma once
// The first executor stage of a turn's tool calls: the arguments are repaired and checked
// against the listed tool's schema, the call's phases are reported to the windows
// ("chat-progress"), and the family of its listed entry runs it; afterwards file writes are
// checked on disk and the outcome is reported. A tool whose traits say `unreported` runs at
// once, without the check and the reports.
//
// Thread safety: runs in the turn's task; reads the turn's list only.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/chat/turn_loop.h"
#include "app/tools/dispatch.h"
#include "app/tools/tool_paths.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct Chat;

struct ToolChainCall {
  std::string call_id;
  std::uint64_t round = 0;
  std::string name;
  OrderedJson arguments;
};

// One call through the check, the reports and the later stages. Never fails. `paths` says
// where a write's relative path points for its disk check; null: only an absolute one is checked.
Task<tools::ToolResult> execute_tool_call(Chat* chat, const tools::TurnToolContext& context, std::string run_id,
                                          std::string conversation_id, ToolChainCall call,
                                          const tools::ToolPaths* paths = nullptr);

// Tells the windows that a call was stopped before it ran ("cancelled"). `run_id` is the
// background run's id, else empty.
void report_tool_cancelled(ipc::EventSink* events, const std::string& conversation_id, const std::string& call_id,
                           std::uint64_t round, const std::string& name, const std::string& run_id);

// The executor a turn's calls without an executor of their own reach: `execute_tool_call`
// over the turn's tool list (a turn without a list answers that the tool is unavailable).
tools::ToolExecutor tool_chain_executor(Chat* chat, ipc::EventSink* events, const tools::ToolPaths* paths = nullptr);

}  // namespace qv::chat
