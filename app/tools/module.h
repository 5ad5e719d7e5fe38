#pragma once
// The common tools in the running program: the task plan.

namespace qv::extension {
class Modules;
}

namespace qv::tools {

// Adds `update_plan` on the program's `ToolsState` plans and manages those plans for the plan
// command. Requires the `ToolsState`.
void install(extension::Modules& modules);

}  // namespace qv::tools
