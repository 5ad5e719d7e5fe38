// The card tools' family and the map command.
#include "app/ipc/commands.h"
#include "app/tools/cards/cards.h"

namespace qv::tools::cards {
namespace {

// The registry binding hands the request over as Json, while place_map takes OrderedJson, so it is
// converted here. A caller with a label other than "workspace" or "island" gets the failure before
// place_map is started.
Task<Result<OrderedJson>> place_map_command(const ipc::Caller& caller, CardsState& state, Json request) {
  if (caller.label() != "workspace" && caller.label() != "island") co_return fail("Only the chat can draw a map.");
  co_return co_await place_map(state.services, state.switches, state.tiles, OrderedJson(request));
}

}  // namespace

namespace {

class CardFamily final : public extension::ToolFamily {
 public:
  explicit CardFamily(std::shared_ptr<const CardsState> state) : state_(std::move(state)) {}

  std::string_view name() const override { return "cards"; }
  extension::OfferPlace place() const override { return extension::OfferPlace::shown; }

  void offer(ToolList& list, const extension::TurnOffer& turn) const override {
    // On any surface but these two the list is left as it was, so a turn there never sees the card
    // tools.
    if (turn.surface != extension::TurnSurface::desktop_chat && turn.surface != extension::TurnSurface::room) return;
    card_tool_definitions(list, state_->switches, this);
  }

  // Only "weather_forecast" is tested by name; each other name runs the places search. A third
  // card tool needs its own branch above that fallback, or its calls would end up there.
  Task<ToolResult> execute(const ToolCallInput& call) const override {
    // One awaited call per branch: GCC 12 mishandles a suspension inside a conditional.
    if (call.name == "weather_forecast") {
      std::string text = co_await run_weather_forecast(state_->services, state_->switches, call.arguments);
      co_return ToolResult{std::move(text), std::nullopt};
    }
    std::string text = co_await run_find_places(state_->services, state_->switches, call.arguments);
    co_return ToolResult{std::move(text), std::nullopt};
  }

 private:
  // Const and shared: the family keeps the state alive for as long as it exists itself, and only
  // reads it.
  std::shared_ptr<const CardsState> state_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> card_tool_family(std::shared_ptr<const CardsState> state) {
  return std::make_unique<CardFamily>(std::move(state));
}

void register_card_commands(ipc::CommandRegistry& registry) {
  registry.async<&place_map_command>("place_map", {"request"});
}

}  // namespace qv::tools::cards
