#pragma once
// The shell's own commands.

#include "app/ipc/commands.h"

namespace qv::shell {

void register_commands(ipc::CommandRegistry& registry);

// The `about_info` reply: `version`, then `build` ("Release · Linux x86_64" here).
OrderedJson about_info();

}  // namespace qv::shell
