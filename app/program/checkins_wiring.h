#pragma once
// The check-ins' place in the running program: the desktop's notification state and idle
// time from the X display, the workspace window's place in front, the check-ins raised when
// a chat turn or a background task ends, and the reflection after room and group runs.

#include <functional>
#include <string_view>

#include "app/core/result.h"
#include "app/ipc/state.h"
#include "app/rooms/runs.h"

namespace qv::background {
struct BackgroundTask;
}
namespace qv::chat {
struct ChatApp;
}

namespace qv::program {

// Manages the check-in services; the windows, looked up when asked, tell whether the
// workspace is in front.
Result<void> manage_checkins(ipc::StateRegistry& state);

// Lets the chat commands raise delivered-task check-ins (both managed before this is called).
void wire_checkins(ipc::StateRegistry& state);

// The check-in of a task that ended with a status; empty before `manage_checkins`.
std::function<void(const background::BackgroundTask&, std::string_view status)> task_checkin_raiser(
    ipc::StateRegistry& state);

// What follows a room or group run of `runs`: the reflection of what it settled, when the
// settings ask for it.
decltype(rooms::RunServices::after_run) reflection_after_run(ipc::StateRegistry& state, chat::ChatApp& app,
                                                             const rooms::RunState& runs);

}  // namespace qv::program
