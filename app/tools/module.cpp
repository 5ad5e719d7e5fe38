#include "app/tools/module.h"

#include "app/extension/modules.h"
#include "app/tools/plans.h"
#include "app/tools/tools.h"

namespace qv::tools {

void install(extension::Modules& m) {
  auto& state = m.require<ToolsState>();
  // A busy bot computer's refusal names the task holding it; the background module reads it.
  m.need(state.core.task_titles());
  auto plans = state.plans;
  m.add_family(plan_tool_family(plans));
  m.manage(std::move(plans));
}

}  // namespace qv::tools
