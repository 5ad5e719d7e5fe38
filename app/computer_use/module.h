#pragma once
// Computer use in the running program: `computer_use` offered by a companion's computer-use
// switch, every call run on the blocking pool against the person's X11 desktop.

namespace qv::extension {
class Modules;
}

namespace qv::computer_use {

// Requires the program's `ToolsState`; fills its computer-use definition and route.
void install(extension::Modules& modules);

}  // namespace qv::computer_use
