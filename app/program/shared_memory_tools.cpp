#include "app/program/shared_memory_tools.h"

#include "app/core/log.h"
#include "app/shared_memory/grants.h"
#include "app/shared_memory/retrieval.h"
#include "app/shared_memory/runtime.h"
#include "app/shared_memory/search.h"
#include "app/tools/tools.h"

namespace qv::program {

void add_shared_memory_tools(tools::ToolsState& state, std::shared_ptr<shared_memory::Runtime> runtime,
                             AsyncRuntime* async) {
  state.definitions.shared_memory_search = [](tools::ToolList& list) {
    list.remove_named("shared_memory_search");
    tools::add_tool_definition(list, shared_memory::shared_memory_search_definition(), tools::kind::shared_memory);
  };
  state.definitions.shared_memory_on = [runtime] { return shared_memory::own_harness_shared_memory_on(*runtime); };
  auto added = state.executors.add(
      "shared_memory_search", [runtime, async](const tools::ToolCallInput& call) -> Task<tools::ToolResult> {
        ipc::EventSink* events = call.context != nullptr ? call.context->events : nullptr;
        std::string text = co_await shared_memory::run_shared_memory_search(*runtime, *async, events,
                                                                            Json::parse(call.arguments.dump()));
        co_return tools::ToolResult{std::move(text), std::nullopt};
      });
  if (!added) append_app_log("ui  shared memory: the search route was already taken");
}

Task<std::string> recall_for_message(std::shared_ptr<shared_memory::Runtime> runtime, AsyncRuntime& async,
                                     ipc::EventSink& events, std::string message) {
  std::optional<std::string> folder;
  if (auto p = runtime->preferences()) folder = shared_memory::app_memory_project(*p);
  if (!folder) co_return std::string();
  co_return co_await shared_memory::shared_memory_recall_context(*runtime, async, &events,
                                                                 std::string(shared_memory::kOwnHarness), *folder,
                                                                 std::move(message), 6'000);
}

}  // namespace qv::program
