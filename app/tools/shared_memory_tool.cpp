/*
 * Builds the tool family from two lambdas that share one memory object. The first decides per turn
 * whether the search definition enters the list; the second checks a call's query before awaiting
 * the search.
 */
#include "app/tools/shared_memory_tool.h"

#include "app/core/utf8.h"
#include "app/shared_memory/search.h"
#include "app/tools/family.h"

namespace qv::tools {

std::unique_ptr<extension::ToolFamily> shared_memory_tool_family(std::shared_ptr<const SharedMemorySearch> memory) {
  auto offer = [memory](ToolList& list, const extension::TurnOffer& turn, const extension::ToolFamily* family) {
    if (!turn.lasting() || memory == nullptr || !memory->on()) return;
    // The list keeps the first entry of a name, so without this removal an earlier entry would win
    // and the definition added next would be dropped.
    list.remove_named("shared_memory_search");
    list.add(shared_memory::shared_memory_search_definition(), extension::own_turn_traits(extension::ToolAbility::memory), family);
  };
  auto run = [memory](const ToolCallInput& call) -> Task<ToolResult> {
    std::string query;
    if (call.arguments.is_object())
      if (auto it = call.arguments.find("query"); it != call.arguments.end() && it->is_string())
        query = trim(it->get<std::string>());
    if (query.empty() || utf8_length(query) > 2000)
      co_return ToolResult{R"({"memories":[],"note":"A concrete search query is required."})", std::nullopt};
    Json input = Json(call.arguments);
    // The trimmed query replaces the raw one; other arguments reach the search as the call gave
    // them.
    input["query"] = query;
    std::string text =
        co_await memory->search(call.context != nullptr ? call.context->events : nullptr, std::move(input));
    co_return ToolResult{std::move(text), std::nullopt};
  };
  return tool_family("shared_memory_search", extension::OfferPlace::memory, std::move(offer), std::move(run));
}

}  // namespace qv::tools
