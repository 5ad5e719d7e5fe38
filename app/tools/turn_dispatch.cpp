// The dispatch of a checked call: the family of its listed entry runs it.
#include "app/tools/dispatch.h"

namespace qv::tools {

Task<ToolResult> run_turn_tool(const ToolCallInput& call) {
  const ToolEntry* entry = call.context->tools ? find_tool(*call.context->tools, call.name) : nullptr;
  const extension::ToolFamily* family = entry != nullptr ? entry->family : nullptr;
  if (family == nullptr) co_return error_result(not_available_text(call.name));
  co_return co_await family->execute(call);
}

}  // namespace qv::tools
