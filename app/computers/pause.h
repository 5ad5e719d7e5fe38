#pragma once
// Putting a cloud computer to rest when it is turned off, moved or left idle: an InstaBox
// machine is suspended, a Daytona sandbox paused (Linux) or stopped (Windows, macOS). Nothing
// running, nothing found or no key means nothing to pause, which is no failure.

#include <string>

#include "app/async/task.h"
#include "app/computers/cloud.h"
#include "app/computers/runtimes.h"
#include "app/core/result.h"

namespace qv::computers {

// The status names of a machine's or a sandbox's own state.
std::string_view instabox_state_name(std::string_view state, bool ready);
std::string_view daytona_state_name(DaytonaOs os, std::string_view state);

// Whether the service's API key is available (read off the I/O thread).
Task<bool> instabox_configured(const CloudAccess& access);
Task<bool> daytona_configured(const CloudAccess& access);

// `runtime` is a cloud runtime; one that is not a Daytona name is handled as InstaBox.
Task<Result<void>> pause_cloud_computer(CloudAccess access, std::string runtime, std::string companion_id);

}  // namespace qv::computers
