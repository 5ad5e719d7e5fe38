#pragma once
// The check-ins' place in the running program: the desktop's notification state and idle
// time from the X display and the workspace window's place in front.

#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::program {

// Manages the check-in services; the windows, looked up when asked, tell whether the
// workspace is in front.
Result<void> manage_checkins(ipc::StateRegistry& state);

}  // namespace qv::program
