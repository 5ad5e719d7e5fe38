#include "app/chat/wiki_tool.h"

#include "app/async/blocking.h"
#include "app/chat/chat.h"
#include "app/chat/turn_tools.h"
#include "app/memory/wiki_tool.h"
#include "app/tools/family.h"

namespace qv::chat {

std::unique_ptr<extension::ToolFamily> wiki_tool_family(std::shared_ptr<Chat> chat, AsyncRuntime* runtime) {
  auto offer = [](tools::ToolList& list, const extension::TurnOffer& turn, const extension::ToolFamily* family) {
    if (!turn.lasting()) return;
    list.remove_named("wiki");
    list.add(wiki_tool(), extension::own_turn_traits(extension::ToolAbility::notes), family);
  };
  auto run = [chat, runtime](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
    const bool outside = chat->threads.outside_content_seen(call.run_id);
    auto work = [&call, outside] { return memory::wiki_tool(call.context->companion_id, call.arguments, outside); };
    std::string answer = co_await run_blocking_on(runtime, std::move(work));
    co_return tools::ToolResult{std::move(answer), std::nullopt};
  };
  return tools::tool_family("wiki", extension::OfferPlace::notes, std::move(offer), std::move(run));
}

}  // namespace qv::chat
