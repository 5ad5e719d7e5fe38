#pragma once
// Where windows go on the desktop: the stable key that names a display in the `screen`
// setting, the display that setting selects, and the positions of the workspace and
// settings windows on it. Every coordinate is in physical pixels of the virtual desktop.
// These are pure functions over what the display source and the window shell report; the
// callers do the window requests and ignore their failures.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/platform/displays.h"

namespace qv::shell::placement {

using platform::DisplayInfo;

struct WindowPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const WindowPoint&) const = default;
};

struct WindowSize {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WindowSize&) const = default;
};

// "display:{name}" when the name is non-empty and no other display of `all` has the very
// same name; else "display:{name}@{x},{y}", with "unknown" for a missing or empty name.
std::string display_key(const DisplayInfo& display, const std::vector<DisplayInfo>& all);

// The display that the `screen` setting selects: "cursor" the first display holding the
// pointer (right and bottom edges belong to the next one), a "display:" key the first
// display with that key; anything else, and every miss, the primary display (the first one
// when none is primary). None only for an empty list.
std::optional<DisplayInfo> select_display(const std::vector<DisplayInfo>& displays,
                                          std::optional<platform::PointerState> pointer, std::string_view setting);

// The same, reading the list and the pointer from `source`; none when the list cannot be
// read. The pointer is read only for "cursor".
std::optional<DisplayInfo> resolve_display(platform::DisplaySource& source, std::string_view setting);

// Where a window of outer size `size` goes on `display`: none when it already lies wholly
// inside the full display rectangle at `position`; otherwise centred (top-left corner in
// the direction where the window is larger). An unknown position always centres.
std::optional<WindowPoint> place_on_display(const DisplayInfo& display, WindowSize size,
                                            std::optional<WindowPoint> position);

// What the settings window needs to know of the island.
struct IslandBounds {
  double rect_y = 0;       // the island rectangle, logical pixels, from the window's top
  double rect_height = 0;
  bool collapsed = false;
};

struct SettingsPlacement {
  WindowPoint position;                    // outer top-left corner
  std::optional<WindowSize> inner_resize;  // new inner size, when the window must get shorter
  bool operator==(const SettingsPlacement&) const = default;
};

// The settings window centred horizontally on `display`, its top 12 logical pixels below the
// island's bottom (taken as at least 48 logical pixels, and as exactly 48 while collapsed),
// made shorter when it would reach into the display's last 12 logical pixels. `inner` is
// the window's inner size; without it no resize is asked.
SettingsPlacement place_settings_window(const DisplayInfo& display, const IslandBounds& island, WindowSize outer,
                                        std::optional<WindowSize> inner);

}  // namespace qv::shell::placement
