#include "app/shell/guide/guide_tool.h"

#include "app/shell/guide/guide.h"
#include "app/tools/definitions.h"
#include "app/tools/family.h"

namespace qv::shell::guide {

std::unique_ptr<extension::ToolFamily> guide_tool_family() {
  auto offer = [](tools::ToolList& list, const extension::TurnOffer&, const extension::ToolFamily* family) {
    list.add(guide_tool_definition(), tools::guide_tool_traits(), family);
  };
  auto run = [](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    co_return tools::ToolResult{app_guide_topic(Json(call.arguments)).dump(), std::nullopt};
  };
  return tools::tool_family("quonvelli_guide", extension::OfferPlace::reading, std::move(offer), std::move(run));
}

}  // namespace qv::shell::guide
