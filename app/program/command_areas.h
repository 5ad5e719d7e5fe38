#pragma once
// The one list of areas that register commands.

#include "app/ipc/commands.h"

namespace qv::program {

// Registers every area's commands; fails on a duplicate name or a mismatched key list.
Result<void> register_all_commands(ipc::CommandRegistry& registry);

}  // namespace qv::program
