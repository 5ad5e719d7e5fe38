#pragma once
// The command interface's hooks into higher areas, set once at start: a save that changed
// `screen` moves the windows through the desktop, and every save runs the start pass of
// queued background tasks.
//
// Thread safety: call once, before any command is served.

#include "app/ipc/state.h"

namespace qv::program {

// Sets the hooks of the `InterfaceState` that `state` holds; nothing when it holds none.
// The desktop is looked up at each call, so the hooks work once setup has started it.
void wire_interface_hooks(ipc::StateRegistry& state);

}  // namespace qv::program
