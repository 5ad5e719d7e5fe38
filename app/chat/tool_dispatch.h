#pragma once
// Tool-call dispatch of a turn: the message tool runs straight, every other call under a
// raced against the turn's stop signal; a stop cancels the call at once with a short result.
//
// Thread safety: runs inside the turn's task; the executors table is read only.

#include <map>
#include <string>
#include <vector>
#include <string_view>

#include "app/async/task.h"
#include "app/chat/turn_loop.h"

namespace qv::chat {

// `tool_output_read` over the calling thread's messages in provider form.
tools::ToolExecutor tool_output_read_executor(Chat& chat);

// {"stopped":true,"note":"The user stopped this work. Nothing more ran."}
std::string stopped_tool_result();

// The lower stages' view of the round: the companion is the context's, else the one the
// thread key names; a turn without a background task is a normal turn.
tools::TurnToolContext turn_tool_context_of(const ToolContext& context);

// Runs one call through its executor. A name without an executor gives a failed result
// saying that the tool is not available; an executor that throws gives its failure as the
// result. Never fails on its own account.
Task<tools::ToolResult> dispatch_tool_call(const ToolExecutors& executors, const ToolCall& call, const ToolContext& context);

// Runs the light calls of one answer (reads, searches, page fetches) all at once when there
// are two or more; gives their outcomes by call id (a repeated id keeps the later outcome).
Task<std::map<std::string, tools::ToolResult>> prefetch_light_tool_calls(const ToolExecutors& executors,
                                                                         const std::vector<ToolCall>& calls,
                                                                         const ToolContext& context);

}  // namespace qv::chat
