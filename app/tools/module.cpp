#include "app/tools/module.h"

#include "app/extension/modules.h"
#include "app/tools/plans.h"
#include "app/tools/tools.h"

namespace qv::tools {

void install(extension::Modules& m) {
  auto plans = m.require<ToolsState>().plans;
  m.add_family(plan_tool_family(plans));
  m.manage(std::move(plans));
}

}  // namespace qv::tools
