#include "app/platform/tray.h"

namespace qv::platform {

std::optional<TrayIcon> Tray::icon() const {
  qv::MutexLock lock(mu_);
  return icon_;
}

std::optional<std::string> Tray::label(std::string_view id) const {
  qv::MutexLock lock(mu_);
  if (!icon_) return std::nullopt;
  for (const auto& item : icon_->menu)
    if (!item.separator && item.id == id) return item.label;
  return std::nullopt;
}

bool Tray::relabel(std::string_view id, std::string label) {
  qv::MutexLock lock(mu_);
  if (!icon_) return false;
  for (auto& item : icon_->menu) {
    if (!item.separator && item.id == id) {
      item.label = std::move(label);
      return true;
    }
  }
  return false;
}

Result<void> Tray::install(TrayIcon icon) {
  qv::MutexLock lock(mu_);
  if (icon_) return fail("The tray icon exists already.");
  icon_ = std::move(icon);
  return {};
}

}  // namespace qv::platform
