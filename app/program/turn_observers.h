#pragma once
// The turn observers of the running program, in one list.

#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::program {

// Installs every area's turn observer into the chat commands' chain, in the order each hook
// runs them; an area whose state is not managed is left out. Called once, before serving.
Result<void> install_turn_observers(ipc::StateRegistry& state);

}  // namespace qv::program
