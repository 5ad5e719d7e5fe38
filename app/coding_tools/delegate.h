#pragma once
// The `delegate` tool: a whole coding task handed to Claude Code, Codex or OpenCode, which
// works on its own in a new git worktree on a new branch, as a tracked coding process of the
// conversation. The call answers once the agent has started; the worktree stays for review.

#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

struct CodingServices;

inline constexpr std::size_t kDelegatePromptLimit = 16'000;

// What one line of Claude Code's stream of JSON events adds to the captured output: the
// assistant's texts, an arrow line per tool use and the final result; none for the rest.
std::optional<std::string> stream_json_progress_line(std::string_view line);

Task<tools::ToolResult> run_delegate(const CodingServices& services, const tools::ToolCallInput& call,
                                     std::string conversation);

}  // namespace qv::coding_tools
