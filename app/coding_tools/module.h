#pragma once
// The coding tools in the running program: offered by a companion's coding switch, every
// call run through one executor with the person's approvals.

namespace qv::extension {
class Modules;
}

namespace qv::coding_tools {

// Requires the program's `ToolsState`; manages the conversations' working folders and read
// records.
void install(extension::Modules& modules);

}  // namespace qv::coding_tools
