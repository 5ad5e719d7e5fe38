#pragma once
// The answers of list_apps and list_windows, and the check of a batch before any step runs.

#include <string>

#include "app/computer_use/action.h"
#include "app/core/result.h"
#include "app/platform/desktop.h"

namespace qv::computer_use {

// {"apps":[...]}: the app names of the app and minimised windows, sorted, each once.
std::string list_apps_text(platform::DesktopPlatform& desktop);
// {"windows":[{"app","title","focused","minimized"}, ...]} in stacking order, front first.
std::string list_windows_text(platform::DesktopPlatform& desktop);

// A batch holds 1 to 15 steps, each naming a single action; otherwise the sentence why not.
Result<void> check_batch(const ComputerAction& batch);

}  // namespace qv::computer_use
