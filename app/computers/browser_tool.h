#pragma once
// The bot's browser as a tool: the `computer_browser` route with its private-address
// approval, and the browser decision model's step chooser.

#include <functional>
#include <string_view>

#include "app/bots/browser_decide.h"
#include "app/tools/tools.h"

namespace qv::decision {
struct DecisionEngine;
}

namespace qv::computers {

// Whether the person holds control of the companion's devices.
using ControlTest = std::function<bool(std::string_view companion_id)>;

// Registers the `computer_browser` route: the bot's browser request on `bots`, which outlives
// the route, refused while the person holds control, and for a refused local or private address the person's approval and one
// more try.
// The browser decision model's step chooser as the decision area has it now; empty when no
// decision engine or no "browser" route is there.
using StepDecider = std::function<bots::DecideBrowserStep()>;
void add_bot_browser_tool(tools::ToolsState& state, bots::BrowserBots& bots, ControlTest person_has_control,
                          StepDecider decider = {});
// The chooser of `engine` (null: none) while it has a "browser" route, else empty.
bots::DecideBrowserStep browser_step_decider(const decision::DecisionEngine* engine);

}  // namespace qv::computers
