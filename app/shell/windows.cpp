#include "app/shell/windows.h"

namespace qv::shell {

Windows::Windows(const std::vector<std::string>& labels) {
  for (const auto& label : labels) windows_.push_back(WindowRecord{.label = label});
}

WindowRecord* Windows::find(std::string_view label) {
  for (auto& w : windows_)
    if (w.label == label) return &w;
  return nullptr;
}

template <class F>
bool Windows::change(std::string_view label, const char* op, F&& f) {
  qv::MutexLock lock(mu_);
  auto* w = find(label);
  if (!w) return false;
  f(*w);
  if (op) log_.push_back(WindowOperation{w->label, op});
  return true;
}

std::optional<WindowRecord> Windows::get(std::string_view label) const {
  qv::MutexLock lock(mu_);
  for (const auto& w : windows_)
    if (w.label == label) return w;
  return std::nullopt;
}

std::vector<WindowRecord> Windows::all() const {
  qv::MutexLock lock(mu_);
  return windows_;
}

bool Windows::show(std::string_view label) {
  return change(label, "show", [](WindowRecord& w) { w.visible = true; });
}

bool Windows::hide(std::string_view label) {
  return change(label, "hide", [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
  });
}

bool Windows::close(std::string_view label) {
  return change(label, "close", [](WindowRecord& w) {
    w.visible = false;
    w.focused = false;
  });
}

bool Windows::focus(std::string_view label) {
  qv::MutexLock lock(mu_);
  auto* target = find(label);
  if (!target) return false;
  for (auto& w : windows_) w.focused = false;
  target->visible = true;
  target->focused = true;
  log_.push_back(WindowOperation{target->label, "focus"});
  return true;
}

bool Windows::set_bounds(std::string_view label, int x, int y, int width, int height) {
  return change(label, nullptr, [&](WindowRecord& w) {
    w.x = x;
    w.y = y;
    w.width = width;
    w.height = height;
  });
}

bool Windows::set_always_on_top(std::string_view label, bool on) {
  return change(label, nullptr, [&](WindowRecord& w) { w.always_on_top = on; });
}

bool Windows::set_ignore_cursor(std::string_view label, bool on) {
  return change(label, nullptr, [&](WindowRecord& w) { w.ignore_cursor = on; });
}

bool Windows::set_capture_excluded(std::string_view label, bool on) {
  return change(label, nullptr, [&](WindowRecord& w) { w.capture_excluded = on; });
}

bool Windows::set_flag(std::string_view label, std::string_view name, bool on) {
  return change(label, nullptr, [&](WindowRecord& w) { w.flags.insert_or_assign(std::string(name), on); });
}

std::vector<WindowOperation> Windows::operations() const {
  qv::MutexLock lock(mu_);
  return log_;
}

}  // namespace qv::shell
