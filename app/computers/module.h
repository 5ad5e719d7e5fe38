#pragma once
// Bot computers in the running program: the companion's `computer_vm` and `computer_terminal`
// offered while its computer is on, their calls run on its local container, the bot's
// `computer_browser` with its private-address approval, the workspace's
// six commands, the idle sleep, and the sweeps that close idle bot browsers and stop idle
// bot phones once the windows are up.

namespace qv::extension {
class Modules;
}

namespace qv::computers {

// Requires the program's `ToolsState`, `CompanionsStore`, `settings::Shared` and
// `bots::DeviceUses`; manages the program's one `Computers`.
void install(extension::Modules& modules);

}  // namespace qv::computers
