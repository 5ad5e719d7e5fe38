#pragma once
// The tools of companion turns as managed state: the definitions of other modules that a
// turn's list takes in, and the executors its calls reach. The program fills both before
// the first turn; turns only read them.

#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"

namespace qv::tools {

struct ToolsState {
  ToolDefinitionSources definitions;
  ToolExecutorRegistry executors;
};

}  // namespace qv::tools
