#pragma once
// The `terminal` tool: a command screened, approved and started through `/bin/sh -c` as a
// tracked coding process of the conversation, answered at once in the background or after
// waiting at most 120 seconds for it. Also what prepares the command: the approval card's
// warning when a program file in the working folder would run in place of an installed one,
// and the shell's process description.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/platform/process.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

struct CodingServices;

// The time limit a `timeout_s` argument gives: 120 when absent, 0 counts as 1, at most 600.
std::uint64_t terminal_time_limit(const OrderedJson& arguments);

// The warning the approval card adds to a read-only command whose program the shell would take
// from the working folder: only where the child's search path (`path`, this program's PATH
// value, as every child is given it) reaches the working folder before any other folder that
// holds a runnable file of the program's name. None otherwise.
std::optional<std::string> shadowing_warning(std::string_view command, const std::filesystem::path& folder,
                                             std::string_view path);

// The card's detail: the command's first line, with the warning when there is one.
std::string terminal_approval_detail(std::string_view command, const std::filesystem::path& folder,
                                     std::string_view path);

// `/bin/sh -c {command}` in `folder`.
platform::SpawnOptions shell_command(std::string_view command, const std::filesystem::path& folder);

Task<tools::ToolResult> run_terminal(const CodingServices& services, const tools::ToolCallInput& call,
                                     std::string conversation, bool teammate);

}  // namespace qv::coding_tools
