#include <algorithm>

#include "app/platform/desktop.h"

namespace qv::platform {

void RecordingDesktop::set_windows(std::vector<DesktopWindow> windows) {
  MutexLock lock(mu_);
  windows_ = std::move(windows);
}

void RecordingDesktop::set_foreground(std::optional<WindowHandle> window) {
  MutexLock lock(mu_);
  foreground_ = window;
}

void RecordingDesktop::set_monitors(std::vector<DisplayInfo> monitors) {
  MutexLock lock(mu_);
  monitors_ = std::move(monitors);
  monitor_error_.reset();
}

void RecordingDesktop::fail_monitors(std::string message) {
  MutexLock lock(mu_);
  monitor_error_ = std::move(message);
}

void RecordingDesktop::refuse_foreground(bool refuse) {
  MutexLock lock(mu_);
  refuse_foreground_ = refuse;
}

void RecordingDesktop::set_bounds(WindowHandle window, Result<WindowRect> bounds) {
  MutexLock lock(mu_);
  std::erase_if(bounds_, [&](const auto& entry) { return entry.first == window; });
  bounds_.emplace_back(window, std::move(bounds));
}

std::vector<WindowHandle> RecordingDesktop::brought() const {
  MutexLock lock(mu_);
  return brought_;
}

std::vector<DesktopWindow> RecordingDesktop::list_desktop_windows() {
  MutexLock lock(mu_);
  return windows_;
}

std::optional<WindowHandle> RecordingDesktop::foreground_window() {
  MutexLock lock(mu_);
  return foreground_;
}

bool RecordingDesktop::bring_window_to_front(WindowHandle window) {
  MutexLock lock(mu_);
  brought_.push_back(window);
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const DesktopWindow& w) { return w.handle == window; });
  if (it == windows_.end()) return false;
  it->minimized = false;
  std::rotate(windows_.begin(), it, it + 1);  // raised to the top of the stacking order
  if (!refuse_foreground_) foreground_ = window;
  return foreground_ == window;
}

Result<WindowRect> RecordingDesktop::window_bounds(WindowHandle window) {
  MutexLock lock(mu_);
  for (const auto& [handle, bounds] : bounds_)
    if (handle == window) return bounds;
  for (const auto& w : windows_)
    if (w.handle == window) return w.rect;
  return Error("The window is gone.");
}

Result<std::vector<DisplayInfo>> RecordingDesktop::monitors() {
  MutexLock lock(mu_);
  if (monitor_error_) return Error(*monitor_error_);
  return monitors_;
}

}  // namespace qv::platform
