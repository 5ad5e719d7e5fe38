#pragma once
// The tools of companion turns as managed state: the definitions of other modules that a
// turn's list takes in, and the executors its calls reach. The program fills both before
// the first turn; turns only read them.

#include "app/tools/core_families.h"
#include "app/tools/definitions.h"
#include "app/tools/dispatch.h"
#include "app/tools/plans.h"

namespace qv::tools {

struct ToolsState {
  // `services.approvals` is this state's own asker, whatever the caller gave.
  explicit ToolsState(CoreServices services = {})
      : core(executors, [&] {
          services.approvals = &approvals;
          return std::move(services);
        }()) {}
  ToolsState(const ToolsState&) = delete;
  ToolsState& operator=(const ToolsState&) = delete;

  ToolExecutorRegistry executors;
  // The person's approvals, installed by the approvals' wiring.
  ApprovalAsker approvals;
  // The families of the common core's own tools, run through the executors.
  CoreFamilies core;
  // The installed tool families; the definitions offer them to every turn's list.
  std::shared_ptr<extension::ToolFamilies> families = std::make_shared<extension::ToolFamilies>();
  ToolDefinitionSources definitions{.families = families, .core = &core};
  // The conversations' plans, read by the turn loop and the plan command.
  std::shared_ptr<PlanStore> plans = std::make_shared<PlanStore>();
};

}  // namespace qv::tools
