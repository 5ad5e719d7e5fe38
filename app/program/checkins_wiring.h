#pragma once
// The check-ins' place in the running program: the desktop's notification state and idle
// time from the X display, the workspace window's place in front, and the reply-ready
// check-in at the end of every chat turn.

#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::program {

// Manages the check-in services; the windows must be managed first for the workspace test.
Result<void> manage_checkins(ipc::StateRegistry& state);

// Lets the chat commands raise reply-ready check-ins (both managed before this is called).
void wire_checkins(ipc::StateRegistry& state);

}  // namespace qv::program
