#include "app/computer_use/capture_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/core/text.h"

namespace qv::computer_use {

namespace {

constexpr std::chrono::milliseconds kBroughtForwardSettle{200};
constexpr std::size_t kMaxOtherWindows = 12;
constexpr double kLongestImageSide = 1280;
constexpr double kMostZoom = 3;

bool is_taskbar_class(std::string_view class_name) { return class_name == "Shell_TrayWnd"; }

std::int32_t saturated(double v) {
  if (std::isnan(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(v, double{std::numeric_limits<std::int32_t>::min()},
                                               double{std::numeric_limits<std::int32_t>::max()}));
}

std::int32_t saturated(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

std::int32_t centre(std::int32_t a, std::int32_t b) { return saturated((std::int64_t{a} + b) / 2); }

std::uint32_t scaled_side(std::uint32_t side, double factor) {
  return static_cast<std::uint32_t>(std::max(1.0, std::round(side * factor)));
}

CaptureWindowEntry entry(const DesktopWindow& w, std::string tag, bool targeted) {
  return CaptureWindowEntry{w.title, w.app_name, std::move(tag), w.handle, targeted,
                            platform::names_chromium(w.class_name)};
}

std::string front_text_of(const DesktopWindow& w) { return fmt::format("\"{}\" ({})", w.title, w.app_name); }

void whole_monitor(CapturePlan& plan, const DisplayInfo& monitor) {
  plan.monitor = monitor;
  plan.origin_x = monitor.x;
  plan.origin_y = monitor.y;
  plan.width = monitor.width;
  plan.height = monitor.height;
}

bool listed(const CapturePlan& plan, WindowHandle handle) {
  return std::any_of(plan.listed.begin(), plan.listed.end(), [&](const auto& e) { return e.handle == handle; });
}

Result<CapturePlan> plan_screen(const CaptureTarget& target, platform::DesktopPlatform& desktop) {
  const std::vector<DesktopWindow> windows = desktop.list_desktop_windows();
  const auto foreground = desktop.foreground_window();
  std::optional<std::size_t> front;
  for (std::size_t i = 0; i < windows.size() && !front; ++i)
    if (foreground == windows[i].handle && !windows[i].minimized) front = i;
  for (std::size_t i = 0; i < windows.size() && !front; ++i)
    if (is_app_window(windows[i])) front = i;

  const auto monitors = desktop.monitors();
  std::optional<DisplayInfo> found;
  if (target.kind == CaptureTarget::Kind::screen && target.display && monitors && *target.display < monitors->size())
    found = (*monitors)[*target.display];
  if (!found && front && monitors) {
    const WindowRect& r = windows[*front].rect;
    found = monitor_containing(*monitors, centre(r.left, r.right), centre(r.top, r.bottom));
  }
  auto monitor = monitor_or_primary(found, monitors);
  if (!monitor) return monitor.error();

  CapturePlan plan;
  plan.label = "screen";
  whole_monitor(plan, *monitor);
  if (front) {
    const DesktopWindow& f = windows[*front];
    for (std::size_t i : related_windows_above(windows, *front)) plan.listed.push_back(entry(windows[i], "on top", true));
    plan.listed.push_back(entry(f, "front", true));
    std::size_t others = 0;
    for (const auto& w : windows) {
      if (others == kMaxOtherWindows) break;
      if (listed(plan, w.handle) || w.tool_window || !(is_app_window(w) || w.minimized)) continue;
      plan.listed.push_back(entry(w, w.minimized ? "minimized" : "", false));
      ++others;
    }
    plan.front_window = f.handle;
    plan.front_text = front_text_of(f);
  }
  auto taskbar = std::find_if(windows.begin(), windows.end(), [](const auto& w) { return is_taskbar_class(w.class_name); });
  // The taskbar can itself be the front window; the element list names it once.
  if (taskbar != windows.end() && !listed(plan, taskbar->handle)) plan.listed.push_back(entry(*taskbar, "taskbar", false));
  return plan;
}

std::string open_apps(const std::vector<DesktopWindow>& windows) {
  std::vector<std::string> names;
  for (const auto& w : windows)
    if (is_app_window(w)) names.push_back(w.app_name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return fmt::format("{}", fmt::join(names, ", "));
}

std::optional<std::size_t> find_app(const std::vector<DesktopWindow>& windows, const std::string& name) {
  if (ascii_iequals(name, "taskbar")) {
    for (std::size_t i = 0; i < windows.size(); ++i)
      if (is_taskbar_class(windows[i].class_name)) return i;
    return std::nullopt;
  }
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (window_matches_app(windows[i], name) && !is_shell_class(windows[i].class_name) && is_app_window(windows[i]))
      return i;
  for (std::size_t i = 0; i < windows.size(); ++i)
    if (window_matches_app(windows[i], name) && !is_shell_class(windows[i].class_name)) return i;
  return std::nullopt;
}

Result<CapturePlan> plan_app(const CaptureTarget& target, platform::DesktopPlatform& desktop, const SettleWait& wait) {
  const std::vector<DesktopWindow> windows = desktop.list_desktop_windows();
  const auto at = find_app(windows, target.name);
  if (!at) return Error(fmt::format("no window matches {}. Open apps: {}", target.name, open_apps(windows)));
  const DesktopWindow window = windows[*at];

  const bool shell = is_shell_class(window.class_name);
  if (!shell && (desktop.foreground_window() != window.handle || window.minimized)) {
    desktop.bring_window_to_front(window.handle);  // a window kept behind is captured where it is
    if (wait) wait(kBroughtForwardSettle);
  }
  const WindowRect rect = desktop.window_bounds(window.handle).value_or(window.rect);

  const auto monitors = desktop.monitors();
  std::optional<DisplayInfo> found;
  if (monitors) found = monitor_containing(*monitors, centre(rect.left, rect.right), centre(rect.top, rect.bottom));
  auto monitor = monitor_or_primary(found, monitors);
  if (!monitor) return monitor.error();

  const std::int64_t monitor_right = std::int64_t{monitor->x} + monitor->width;
  const std::int64_t monitor_bottom = std::int64_t{monitor->y} + monitor->height;
  const WindowRect clipped{std::max(rect.left, monitor->x), std::max(rect.top, monitor->y),
                           saturated(std::min<std::int64_t>(rect.right, monitor_right)),
                           saturated(std::min<std::int64_t>(rect.bottom, monitor_bottom))};
  if (clipped.left >= clipped.right || clipped.top >= clipped.bottom)
    return Error(fmt::format("{} is off screen", window.title));

  // Bringing it forward changed the stacking order: what sits above it is read anew.
  std::vector<DesktopWindow> now = desktop.list_desktop_windows();
  std::size_t position = *at;
  auto again = std::find_if(now.begin(), now.end(), [&](const auto& w) { return w.handle == window.handle; });
  if (again != now.end()) position = static_cast<std::size_t>(again - now.begin());
  else now = windows;

  CapturePlan plan;
  for (std::size_t i : related_windows_above(now, position)) plan.listed.push_back(entry(now[i], "on top", true));
  plan.listed.push_back(entry(window, "front", true));
  plan.window = window.handle;
  plan.label = fmt::format("window:{}", window.handle);
  plan.front_window = window.handle;
  plan.front_text = front_text_of(window);
  plan.monitor = *monitor;
  plan.origin_x = clipped.left;
  plan.origin_y = clipped.top;
  plan.width = static_cast<std::uint32_t>(std::int64_t{clipped.right} - clipped.left);
  plan.height = static_cast<std::uint32_t>(std::int64_t{clipped.bottom} - clipped.top);
  plan.region = true;
  plan.rect = clipped;
  return plan;
}

}  // namespace

CaptureTarget capture_target_of(const ComputerAction& action) {
  CaptureTarget target;
  if (!action.app || action.app->empty()) return target;
  if (ascii_iequals(*action.app, "screen") || ascii_iequals(*action.app, "desktop")) {
    target.kind = CaptureTarget::Kind::screen;
    target.display = action.display;
    return target;
  }
  target.kind = CaptureTarget::Kind::app;
  target.name = *action.app;
  return target;
}

Result<CapturePlan> plan_capture(const CaptureTarget& target, platform::DesktopPlatform& desktop, const SettleWait& wait) {
  if (target.kind == CaptureTarget::Kind::app) return plan_app(target, desktop, wait);
  return plan_screen(target, desktop);
}

CaptureGeometry capture_geometry(const CapturePlan& plan) {
  CaptureGeometry g;
  const std::uint32_t longer = std::max(plan.width, plan.height);
  g.image_width = plan.width;
  g.image_height = plan.height;
  if (longer > kLongestImageSide) {
    g.image_width = scaled_side(plan.width, kLongestImageSide / longer);
    g.image_height = scaled_side(plan.height, kLongestImageSide / longer);
  }
  g.scale = static_cast<double>(plan.width) / std::max<std::uint32_t>(g.image_width, 1);
  g.window = plan.window;
  g.origin_x = plan.origin_x;
  g.origin_y = plan.origin_y;
  if (plan.window && plan.region) g.rect = plan.rect;
  return g;
}

ScreenPoint map_image_point(const std::optional<CaptureGeometry>& latest, std::int32_t x, std::int32_t y) {
  if (!latest) return {x, y};
  const std::int64_t dx = saturated(std::round(x * latest->scale));
  const std::int64_t dy = saturated(std::round(y * latest->scale));
  return {saturated(latest->origin_x + dx), saturated(latest->origin_y + dy)};
}

Result<ZoomPlan> plan_zoom(const std::optional<CaptureGeometry>& latest, const ComputerAction& action,
                           const std::vector<DisplayInfo>& monitors) {
  if (!latest) return Error("capture first: zoom shows part of the latest capture");
  if (!action.region) return Error("zoom needs region: [x0, y0, x1, y1] in pixels of the latest capture");
  const auto [x0, y0, x1, y1] = *action.region;
  const std::int64_t w = latest->image_width;
  const std::int64_t h = latest->image_height;
  const std::int64_t left = std::max<std::int64_t>(0, std::min(x0, x1));
  const std::int64_t right = std::min<std::int64_t>(w, std::max(x0, x1));
  const std::int64_t top = std::max<std::int64_t>(0, std::min(y0, y1));
  const std::int64_t bottom = std::min<std::int64_t>(h, std::max(y0, y1));
  if (right - left < 4 || bottom - top < 4) return Error("the zoom region is too small or outside the image");

  ZoomPlan zoom{saturated(left), saturated(top), saturated(right), saturated(bottom)};
  const ScreenPoint a = map_image_point(latest, zoom.left, zoom.top);
  const ScreenPoint b = map_image_point(latest, zoom.right, zoom.bottom);
  const auto monitor = monitor_containing(monitors, centre(a.x, b.x), centre(a.y, b.y));
  if (!monitor) return Error(fmt::format("No monitor shows the point {}, {}.", centre(a.x, b.x), centre(a.y, b.y)));
  const std::int64_t sx0 = std::max(a.x, monitor->x);
  const std::int64_t sy0 = std::max(a.y, monitor->y);
  const std::int64_t sx1 = std::min<std::int64_t>(b.x, std::int64_t{monitor->x} + monitor->width);
  const std::int64_t sy1 = std::min<std::int64_t>(b.y, std::int64_t{monitor->y} + monitor->height);
  if (sx1 <= sx0 || sy1 <= sy0) return Error("the zoom region is off screen");
  zoom.monitor = *monitor;
  zoom.x = saturated(sx0 - monitor->x);
  zoom.y = saturated(sy0 - monitor->y);
  zoom.width = static_cast<std::uint32_t>(sx1 - sx0);
  zoom.height = static_cast<std::uint32_t>(sy1 - sy0);
  return zoom;
}

ZoomSize zoom_size(std::uint32_t width, std::uint32_t height) {
  const double longer = std::max<std::uint32_t>(std::max(width, height), 1);
  const double k = std::min(kLongestImageSide / longer, kMostZoom);
  return {scaled_side(width, k), scaled_side(height, k)};
}

std::string zoom_text(const ZoomPlan& plan, ZoomSize size) {
  const double s = static_cast<double>(plan.right - plan.left) / size.width;
  return fmt::format(
      "Zoom of [{}, {}, {}, {}] of the last capture, at {}x{}. Coordinates still refer to the last capture: a point "
      "(x, y) in this zoom is ({} + x×{:.3f}, {} + y×{:.3f}) there.",
      plan.left, plan.top, plan.right, plan.bottom, size.width, size.height, plan.left, s, plan.top, s);
}

std::optional<CaptureTarget> CaptureSlots::last_capture_target() const {
  MutexLock lock(target_mu_);
  return target_;
}

void CaptureSlots::set_last_capture_target(CaptureTarget target) {
  MutexLock lock(target_mu_);
  target_ = std::move(target);
}

std::optional<CaptureGeometry> CaptureSlots::latest_capture() const {
  MutexLock lock(capture_mu_);
  return capture_;
}

void CaptureSlots::set_latest_capture(CaptureGeometry geometry) {
  MutexLock lock(capture_mu_);
  capture_ = std::move(geometry);
}

ScreenPoint CaptureSlots::image_to_screen(std::int32_t x, std::int32_t y) const {
  return map_image_point(latest_capture(), x, y);
}

std::optional<LatestElementTree> CaptureSlots::latest_element_tree() const {
  MutexLock lock(tree_mu_);
  return tree_;
}

void CaptureSlots::set_latest_element_tree(LatestElementTree tree) {
  MutexLock lock(tree_mu_);
  tree_ = std::move(tree);
}

}  // namespace qv::computer_use
