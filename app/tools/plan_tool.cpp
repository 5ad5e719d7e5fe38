#include "app/ipc/events.h"
#include "app/tools/definitions.h"
#include "app/tools/family.h"
#include "app/tools/plans.h"

namespace qv::tools {

std::unique_ptr<extension::ToolFamily> plan_tool_family(std::shared_ptr<PlanStore> plans) {
  auto offer = [](ToolList& list, const extension::TurnOffer&, const extension::ToolFamily* family) {
    list.add(update_plan_tool_definition(), {}, family);
  };
  auto run = [plans](const ToolCallInput& call) -> Task<ToolResult> {
    auto answer = run_update_plan(*plans, call.conversation_id, call.arguments);
    if (call.context->events != nullptr)
      call.context->events->emit_all("plan-changed", OrderedJson{{"conversationId", call.conversation_id}});
    co_return ToolResult{json_or_error(answer).dump(), std::nullopt};
  };
  return tool_family("update_plan", extension::OfferPlace::plan, std::move(offer), std::move(run));
}

}  // namespace qv::tools
