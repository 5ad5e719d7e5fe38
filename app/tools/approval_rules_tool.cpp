/*
 * Joins the approval rules to the tool dispatch: the definition is offered in every turn whatever
 * the offer says, and a call's context and arguments are passed on, with the resulting text as the
 * tool's result.
 */
#include "app/tools/approval_rules_tool.h"

#include "app/tools/family.h"

namespace qv::tools {

std::unique_ptr<extension::ToolFamily> approval_rules_tool_family(RulesContextFor context_for) {
  auto offer = [](ToolList& list, const extension::TurnOffer&, const extension::ToolFamily* family) {
    list.add(approvals::approval_rules_definition(), extension::own_turn_traits(extension::ToolAbility::approval_rules), family);
  };
  auto run = [context_for = std::move(context_for)](const ToolCallInput& call) -> Task<ToolResult> {
    // The context is a local of the coroutine, so it lives across the await below; call is not
    // read after the suspension.
    const approvals::RulesToolContext context = context_for(call);
    OrderedJson arguments = call.arguments;
    std::string text = co_await approvals::approval_rules_tool(context, std::move(arguments));
    co_return ToolResult{std::move(text), std::nullopt};
  };
  return tool_family("approval_rules", extension::OfferPlace::rules, std::move(offer), std::move(run));
}

}  // namespace qv::tools
