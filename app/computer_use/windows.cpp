#include "app/computer_use/windows.h"

#include "app/core/utf8.h"

namespace qv::computer_use {

namespace {

constexpr std::string_view kShellClasses[] = {"Progman", "WorkerW", "Shell_TrayWnd", "Shell_SecondaryTrayWnd"};
constexpr std::string_view kMenuClass = "#32768";
constexpr std::string_view kTooltipClass = "tooltips_class32";

}  // namespace

bool is_shell_class(std::string_view class_name) {
  for (std::string_view shell : kShellClasses)
    if (class_name == shell) return true;
  return false;
}

bool is_app_window(const DesktopWindow& window) {
  if (window.minimized || window.tool_window) return false;
  if (is_shell_class(window.class_name) || window.class_name == kMenuClass || window.class_name == kTooltipClass)
    return false;
  const std::int64_t width = std::int64_t{window.rect.right} - window.rect.left;
  const std::int64_t height = std::int64_t{window.rect.bottom} - window.rect.top;
  return width >= 120 && height >= 80;
}

bool window_matches_app(const DesktopWindow& window, std::string_view name) {
  std::string wanted = to_lower(trim(name));
  if (wanted.size() > 3 && wanted.ends_with(".exe")) wanted.resize(wanted.size() - 4);
  if (wanted.empty()) return false;
  return to_lower(window.app_name) == wanted || to_lower(window.title).find(wanted) != std::string::npos;
}

std::vector<std::size_t> related_windows_above(const std::vector<DesktopWindow>& windows, std::size_t target) {
  std::vector<std::size_t> above;
  if (target >= windows.size()) return above;
  const DesktopWindow& t = windows[target];
  for (std::size_t i = 0; i < target; ++i) {
    const DesktopWindow& w = windows[i];
    if (w.minimized || is_shell_class(w.class_name)) continue;
    // A window that names no process (many plain X clients) shares none with another.
    const bool same_process = t.process_id != 0 && w.process_id == t.process_id;
    if (same_process || w.owner == t.handle || w.class_name == kMenuClass) above.push_back(i);
  }
  return above;
}

std::optional<DisplayInfo> monitor_containing(const std::vector<DisplayInfo>& monitors, std::int32_t x, std::int32_t y) {
  for (const auto& m : monitors) {
    const std::int64_t right = std::int64_t{m.x} + m.width;
    const std::int64_t bottom = std::int64_t{m.y} + m.height;
    if (x >= m.x && x < right && y >= m.y && y < bottom) return m;
  }
  return std::nullopt;
}

Result<DisplayInfo> monitor_or_primary(const std::optional<DisplayInfo>& found,
                                       const Result<std::vector<DisplayInfo>>& monitors) {
  if (found) return *found;
  if (!monitors) return monitors.error();
  for (const auto& m : *monitors)
    if (m.primary) return m;
  if (monitors->empty()) return Error("no monitor");
  return monitors->front();
}

}  // namespace qv::computer_use
