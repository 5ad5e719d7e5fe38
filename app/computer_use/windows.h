#pragma once
// Which desktop windows count as apps, which app a name means, which small windows sit
// above a window and belong to it, and the monitor to fall back on. Plain functions of the
// listing; no state.

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/platform/desktop.h"

namespace qv::computer_use {

using platform::DesktopWindow;
using platform::DisplayInfo;
using platform::WindowHandle;
using platform::WindowRect;

// The desktop and the taskbars.
bool is_shell_class(std::string_view class_name);
// Not minimised, not a tool window, not of a shell, menu or tooltip class, and at least
// 120 x 80 pixels.
bool is_app_window(const DesktopWindow& window);
// The name (trimmed, lower-cased, without ".exe") equals the app name or is part of the title.
bool window_matches_app(const DesktopWindow& window, std::string_view name);
// The positions above `target` (which must lie inside `windows`), in list order, of the
// windows that belong with it: not minimised, not of a shell class, and of the same
// process, owned by it, or a popup menu.
std::vector<std::size_t> related_windows_above(const std::vector<DesktopWindow>& windows, std::size_t target);

// The monitor whose bounds hold the point.
std::optional<DisplayInfo> monitor_containing(const std::vector<DisplayInfo>& monitors, std::int32_t x, std::int32_t y);
// `found`, else the primary monitor, else the first; "no monitor" without any, and the
// listing's own failure when the monitors could not be listed.
Result<DisplayInfo> monitor_or_primary(const std::optional<DisplayInfo>& found,
                                       const Result<std::vector<DisplayInfo>>& monitors);

}  // namespace qv::computer_use
