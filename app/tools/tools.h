#pragma once
// The tools of companion turns as managed state: the definitions of other modules that a
// turn's list takes in, and the executors its calls reach. The program fills both before
// the first turn; turns only read them.

#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"
#include "app/tools/plans.h"

namespace qv::tools {

struct ToolsState {
  // The installed tool families; the definitions offer them to every turn's list.
  std::shared_ptr<extension::ToolFamilies> families = std::make_shared<extension::ToolFamilies>();
  ToolDefinitionSources definitions{.families = families};
  ToolExecutorRegistry executors;
  // The conversations' plans, read by the turn loop and the plan command.
  std::shared_ptr<PlanStore> plans = std::make_shared<PlanStore>();
};

}  // namespace qv::tools
