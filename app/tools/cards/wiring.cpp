// The card tools' executors and the map command.
#include "app/ipc/commands.h"
#include "app/tools/cards/cards.h"

namespace qv::tools::cards {
namespace {

Task<Result<OrderedJson>> place_map_command(const ipc::Caller& caller, CardsState& state, Json request) {
  if (caller.label() != "workspace" && caller.label() != "island") co_return fail("Only the chat can draw a map.");
  co_return co_await place_map(state.services, state.switches, state.tiles, OrderedJson::parse(request.dump()));
}

}  // namespace

ToolExecutor weather_executor(std::shared_ptr<const CardsState> state) {
  return [state](const ToolCallInput& call) -> Task<ToolResult> {
    std::string text = co_await run_weather_forecast(state->services, state->switches, call.arguments);
    co_return ToolResult{std::move(text), std::nullopt};
  };
}

ToolExecutor places_executor(std::shared_ptr<const CardsState> state) {
  return [state](const ToolCallInput& call) -> Task<ToolResult> {
    std::string text = co_await run_find_places(state->services, state->switches, call.arguments);
    co_return ToolResult{std::move(text), std::nullopt};
  };
}

void register_card_commands(ipc::CommandRegistry& registry) {
  registry.async<&place_map_command>("place_map", {"request"});
}

}  // namespace qv::tools::cards
