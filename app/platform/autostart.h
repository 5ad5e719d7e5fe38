#pragma once
// Launch at login: an XDG autostart entry, `quonvelli.desktop` in $XDG_CONFIG_HOME/autostart
// (or ~/.config/autostart), that starts the program under the product name "Quonvelli".

#include <filesystem>

#include "app/core/result.h"

namespace qv::platform {

// Where the entry goes; fails when neither XDG_CONFIG_HOME (absolute) nor HOME is set.
Result<std::filesystem::path> autostart_entry_path();

// Writes the entry for `program` (made absolute), replacing an older one. Its Exec line is
// quoted and escaped as the Desktop Entry specification says, so any path survives.
Result<void> enable_launch_at_login(const std::filesystem::path& program);

// Removes the entry; succeeds when there is none.
Result<void> disable_launch_at_login();

// True when the entry exists and is not switched off inside (Hidden=true or
// X-GNOME-Autostart-enabled=false).
Result<bool> launch_at_login_enabled();

// The running program's own executable (/proc/self/exe).
Result<std::filesystem::path> current_executable();

}  // namespace qv::platform
