#pragma once
// The program's tray icon and menu (kept by the platform's Tray records), and what
// picking an entry does (`handle_tray_menu`).
//
// Thread safety: every function may be called from any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/platform/tray.h"

namespace qv::shell::desktop {

class Desktop;

using platform::Tray;
using platform::TrayIcon;
using platform::TrayItem;

inline constexpr std::string_view kPauseAllLabel = "Pause companions";
inline constexpr std::string_view kResumeAllLabel = "Resume companions";

// The menu in its order: "open", "workspace", separator, "settings", "pause", "pause-all"
// (labelled for `paused_all`), separator, "quit".
std::vector<TrayItem> tray_menu(bool paused_all);

// Builds the tray icon "quonvelli" with tooltip "Quonvelli", the menu and `icon`.
Result<void> build_tray(const Desktop& d, std::optional<std::string> icon);

// What picking the tray entry `id` does. "pause-all" flips the pause of every companion
// through the desktop's pause routine and logs a failure.
void handle_tray_menu(const Desktop& d, std::string_view id);

}  // namespace qv::shell::desktop
