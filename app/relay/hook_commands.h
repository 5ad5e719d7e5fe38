#pragma once
// The settings window's commands for the hook entries in the coding agents' settings files:
// `hook_harnesses` (each agent's installation status), `hooks_preview` and `hooks_apply`
// (the change shown as a diff, then written while the file is as previewed), and the same
// two steps for Claude Code's status line (`statusline_preview`, `statusline_apply`).

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::relay {

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::relay
