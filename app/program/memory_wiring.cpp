/*
 * Routes the "wiki" tool to the memory area and passes along whether the calling run has seen
 * outside content.
 */
#include "app/program/memory_wiring.h"

#include "app/chat/chat.h"
#include "app/memory/wiki_tool.h"
#include "app/tools/tools.h"

namespace qv::program {

Result<void> add_memory_tools(tools::ToolsState& state, std::shared_ptr<chat::Chat> chat) {
  return state.executors.add("wiki", [chat](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    // Asked at each call, so content that came in earlier in the same run counts.
    const bool outside = chat->threads.outside_content_seen(call.run_id);
    co_return tools::ToolResult{memory::wiki_tool(call.context->companion_id, call.arguments, outside), std::nullopt};
  });
}

}  // namespace qv::program
