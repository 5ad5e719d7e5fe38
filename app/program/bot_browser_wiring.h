#pragma once
// The bot browsers as the program wires them: the web tools' reader browser, the
// `computer_browser` executor with its private-address approval.

#include <functional>
#include <memory>
#include <string_view>

#include "app/async/task.h"
#include "app/bots/browser_decide.h"
#include "app/tools/tools.h"
#include "app/tools/web/web.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::decision {
struct DecisionEngine;
}

namespace qv::program {

// The shared "reader" browser the web tools' browser road reads through.
std::shared_ptr<tools::web::BrowserReader> reader_browser();

// Whether the person holds control of the companion's devices.
using ControlTest = std::function<bool(std::string_view companion_id)>;

// Registers the `computer_browser` route: the bot's browser request, refused while the person
// holds control, and for a refused local or private address the person's approval and one
// more try.
// The browser decision model's step chooser as the decision area has it now; empty when no
// decision engine or no "browser" route is there.
using StepDecider = std::function<bots::DecideBrowserStep()>;
void add_bot_browser_tool(tools::ToolsState& state, ControlTest person_has_control, StepDecider decider = {});
// The chooser of `engine` (null: none) while it has a "browser" route, else empty.
bots::DecideBrowserStep browser_step_decider(const decision::DecisionEngine* engine);

}  // namespace qv::program
