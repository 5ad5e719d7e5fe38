#pragma once
// The `subagent` tool: a companion hands one task to a child conversation of its own that
// starts with a fresh context, works with a reduced tool set and reports back. A foreground
// child runs as a nested turn inside the tool call, after the approval gate let it, and its
// final reply becomes the tool's result; the child conversation lives on and a later call
// with its session id continues it. A background child becomes a scheduled background task
// whose report is posted into the conversation; a foreground child the turn loop takes out
// of the foreground continues as one.
//
// Thread safety: runs on the parent turn's task; the subagent run table has its own lock.

#include <string>

#include "app/async/task.h"
#include "app/companion_runs/message_tool.h"
#include "app/tools/dispatch.h"
#include "app/tools/tool_list.h"

namespace qv::chat {
struct ChatApp;
}

namespace qv::companion_runs {

inline constexpr std::string_view kMovedToBackground = "[moved to the background]";

// "You are a subagent spawned by another session.\n\n{instructions}\n\n{tool catalogue}".
std::string subagent_system_prompt(std::string_view kind, const tools::ToolList& tools);

// The tool result as compact JSON text. `approvals` asks the person; a background task
// claims a run of the autonomy limit through `claim`.
Task<std::string> subagent_tool(chat::ChatApp& app, const tools::ApprovalAsker& approvals,
                                tools::ToolCallInput call, ClaimRun claim = {});

}  // namespace qv::companion_runs
