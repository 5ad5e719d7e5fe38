#pragma once
// What takes part in the program's turns: the turn engines and the turn observers, one
// list each.

#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::program {

// Installs every area's turn observer into the chat commands' chain, in the order each hook
// runs them; an area whose state is not managed is left out. Called once, before serving.
Result<void> install_turn_observers(ipc::StateRegistry& state);

// Installs the engines that run turns, each for its kinds of engine; a turn runs on the first
// listed that runs its kind. Called once, before serving.
Result<void> install_turn_engines(ipc::StateRegistry& state);

}  // namespace qv::program
