#pragma once
// The tray icon and its menu. There is no system tray here: the shell keeps the icon as a
// record (id, tooltip, image, the menu entries with their current labels), installed once
// and relabelled in place, and picking an entry is delivered to the shell's handler.
//
// Thread safety: every member may be called from any thread.

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::platform {

struct TrayItem {
  std::string id;     // empty for a separator
  std::string label;  // empty for a separator
  bool separator = false;
  bool enabled = true;
  bool operator==(const TrayItem&) const = default;
};

struct TrayIcon {
  std::string id;
  std::string tooltip;
  std::optional<std::string> icon;  // the default window icon, when there is one
  std::vector<TrayItem> menu;
  bool operator==(const TrayIcon&) const = default;
};

class Tray {
 public:
  // None until `install`.
  std::optional<TrayIcon> icon() const;
  // The label of the entry `id`, none when there is no such entry.
  std::optional<std::string> label(std::string_view id) const;
  // Changes one entry's label; false when there is no icon or no such entry.
  bool relabel(std::string_view id, std::string label);
  // Refused when an icon was installed already.
  Result<void> install(TrayIcon icon);

 private:
  mutable qv::Mutex mu_;
  std::optional<TrayIcon> icon_ GUARDED_BY(mu_);
};

}  // namespace qv::platform
