#include "app/computer_use/desktop_lists.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "app/computer_use/windows.h"

namespace qv::computer_use {

namespace {

constexpr std::size_t kMostSteps = 15;

bool listed(const DesktopWindow& w) { return is_app_window(w) || w.minimized; }

}  // namespace

std::string list_apps_text(platform::DesktopPlatform& desktop) {
  std::vector<std::string> names;
  for (const auto& w : desktop.list_desktop_windows())
    if (listed(w) && !w.app_name.empty()) names.push_back(w.app_name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return OrderedJson{{"apps", names}}.dump();
}

std::string list_windows_text(platform::DesktopPlatform& desktop) {
  const auto foreground = desktop.foreground_window();
  OrderedJson windows = OrderedJson::array();
  for (const auto& w : desktop.list_desktop_windows()) {
    if (!listed(w)) continue;
    windows.push_back(OrderedJson{{"app", w.app_name},
                                  {"title", w.title},
                                  {"focused", foreground == w.handle && !w.minimized},
                                  {"minimized", w.minimized}});
  }
  return OrderedJson{{"windows", std::move(windows)}}.dump();
}

Result<void> check_batch(const ComputerAction& batch) {
  if (!batch.steps || batch.steps->empty()) return Error("batch needs steps: an array of actions");
  if (batch.steps->size() > kMostSteps) return Error(fmt::format("a batch holds at most {} steps; split it", kMostSteps));
  for (const auto& step : *batch.steps) {
    const std::string action = step.action.value_or("");
    if (!is_single_action(action))
      return Error(fmt::format("batch step action {} is not one of: {}", action, fmt::join(single_action_names(), ", ")));
  }
  return ok();
}

}  // namespace qv::computer_use
