#pragma once
// The check-ins' place in the running program: the desktop's notification state and idle
// time from the X display, the workspace window's place in front and the check-ins raised when
// a chat turn or a background task ends.

#include <functional>
#include <string_view>

#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::background {
struct BackgroundTask;
}

namespace qv::program {

// Manages the check-in services; the windows, looked up when asked, tell whether the
// workspace is in front.
Result<void> manage_checkins(ipc::StateRegistry& state);

// The check-in of a task that ended with a status; empty before `manage_checkins`.
std::function<void(const background::BackgroundTask&, std::string_view status)> task_checkin_raiser(
    ipc::StateRegistry& state);

}  // namespace qv::program
