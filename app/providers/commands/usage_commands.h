#pragma once
// The usage commands: `usage_receipt`, `usage_overview`, `usage_limits` and
// `set_usage_limits`. They answer at once on the command thread, each over its own
// connection to usage.db.

#include <string>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::providers::commands {

void register_usage_commands(ipc::CommandRegistry& registry);

Result<OrderedJson> usage_receipt(std::string run_id);
// {"month", "windows", "statuslineInstalled"}.
Result<OrderedJson> usage_overview();
Result<OrderedJson> usage_limits(std::string companion);
Result<OrderedJson> set_usage_limits(const ipc::Caller& caller, std::string companion, ipc::UniqueKeyObject limits);

// Whether Claude Code's status line is the program's own.
bool statusline_installed();

}  // namespace qv::providers::commands
