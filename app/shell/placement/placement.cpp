#include "app/shell/placement/placement.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace qv::shell::placement {

namespace {

std::int32_t clamp32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// A float to a signed 32-bit value with saturation; not a number gives 0.
std::int32_t saturate32(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Half the room left beside a window, 0 when the window is the larger.
std::int64_t half_room(std::uint32_t display, std::uint32_t window) {
  return display > window ? (display - window) / 2 : 0;
}

const DisplayInfo& primary_or_first(const std::vector<DisplayInfo>& displays) {
  for (const auto& d : displays)
    if (d.primary) return d;
  return displays.front();
}

}  // namespace

std::string display_key(const DisplayInfo& display, const std::vector<DisplayInfo>& all) {
  if (display.name && !display.name->empty() && !all.empty()) {
    auto same = std::count_if(all.begin(), all.end(), [&](const DisplayInfo& d) { return d.name == display.name; });
    if (same == 1) return fmt::format("display:{}", *display.name);
  }
  const std::string& name = display.name && !display.name->empty() ? *display.name : std::string("unknown");
  return fmt::format("display:{}@{},{}", name, display.x, display.y);
}

std::optional<DisplayInfo> select_display(const std::vector<DisplayInfo>& displays,
                                          std::optional<platform::PointerState> pointer, std::string_view setting) {
  if (displays.empty()) return std::nullopt;
  if (setting == "cursor" && pointer) {
    for (const auto& d : displays) {
      double left = d.x, top = d.y;
      if (pointer->x >= left && pointer->x < left + d.width && pointer->y >= top && pointer->y < top + d.height)
        return d;
    }
  }
  if (setting.size() >= 8 && setting.starts_with("display:")) {
    for (const auto& d : displays)
      if (display_key(d, displays) == setting) return d;
  }
  return primary_or_first(displays);
}

std::optional<DisplayInfo> resolve_display(platform::DisplaySource& source, std::string_view setting) {
  auto displays = source.displays();
  if (!displays) return std::nullopt;
  std::optional<platform::PointerState> pointer;
  if (setting == "cursor") pointer = source.pointer();
  return select_display(*displays, pointer, setting);
}

std::optional<WindowPoint> place_on_display(const DisplayInfo& display, WindowSize size,
                                            std::optional<WindowPoint> position) {
  if (position) {
    const std::int64_t px = position->x, py = position->y;
    if (px >= display.x && py >= display.y && px + size.width <= std::int64_t{display.x} + display.width &&
        py + size.height <= std::int64_t{display.y} + display.height)
      return std::nullopt;
  }
  return WindowPoint{clamp32(display.x + half_room(display.width, size.width)),
                     clamp32(display.y + half_room(display.height, size.height))};
}

SettingsPlacement place_settings_window(const DisplayInfo& display, const IslandBounds& island, WindowSize outer,
                                        std::optional<WindowSize> inner) {
  const double s = display.scale_factor;
  const std::int64_t gap = saturate32(std::round(12.0 * s));
  double base = 48.0;
  if (!island.collapsed) {
    double bottom = island.rect_y + island.rect_height;
    base = std::isnan(bottom) ? 48.0 : std::max(bottom, 48.0);
  }
  const std::int64_t island_bottom = saturate32(std::ceil(s * base));
  const std::int64_t top = display.y + island_bottom + gap;
  const std::int64_t room = (std::int64_t{display.y} + display.height) - (top + gap);
  const std::int64_t target = room >= 2 ? room : 1;

  SettingsPlacement out;
  if (target < std::int64_t{outer.height} && inner) {
    std::int64_t frame = std::max<std::int64_t>(std::int64_t{outer.height} - inner->height, 0);
    std::int64_t height = std::max<std::int64_t>(target - frame, 1);
    out.inner_resize = WindowSize{inner->width, static_cast<std::uint32_t>(std::min<std::int64_t>(height, UINT32_MAX))};
  }
  out.position = WindowPoint{clamp32(display.x + half_room(display.width, outer.width)), clamp32(top)};
  return out;
}

}  // namespace qv::shell::placement
