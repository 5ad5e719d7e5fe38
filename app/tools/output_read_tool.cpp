#include "app/tools/definitions.h"
#include "app/tools/family.h"
#include "app/tools/tool_output_read.h"

namespace qv::tools {

std::unique_ptr<extension::ToolFamily> tool_output_read_family(ThreadMessages messages) {
  auto offer = [](ToolList& list, const extension::TurnOffer&, const extension::ToolFamily* family) {
    list.add(tool_output_read_tool_definition(), tool_output_read_tool_traits(), family);
  };
  auto run = [messages = std::move(messages)](const ToolCallInput& call) -> Task<ToolResult> {
    co_return ToolResult{run_tool_output_read(messages(call.context->thread_key), call.arguments), std::nullopt};
  };
  return tool_family("tool_output_read", extension::OfferPlace::reading, std::move(offer), std::move(run));
}

}  // namespace qv::tools
