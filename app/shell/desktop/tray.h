#pragma once
// The tray icon and its menu, as records the shell keeps (there is no system tray here):
// the icon's id, tooltip and image, and the menu entries with their current labels.
// `handle_tray_menu` is what picking an entry does.
//
// Thread safety: every member may be called from any thread.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/result.h"

namespace qv::desktop {

class Desktop;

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

inline constexpr std::string_view kPauseAllLabel = "Pause companions";
inline constexpr std::string_view kResumeAllLabel = "Resume companions";

class Tray {
 public:
  // None until `build_tray` ran.
  std::optional<TrayIcon> icon() const;
  // The label of the entry `id`, none when there is no such entry.
  std::optional<std::string> label(std::string_view id) const;
  // Changes one entry's label; false when there is no tray or no such entry.
  bool relabel(std::string_view id, std::string label);
  // Refused when a tray was built already.
  Result<void> install(TrayIcon icon);

 private:
  mutable std::mutex mu_;
  std::optional<TrayIcon> icon_;  // guarded by mu_
};

// The menu in its order: "open", "workspace", separator, "settings", "pause", "pause-all"
// (labelled for `paused_all`), separator, "quit".
std::vector<TrayItem> tray_menu(bool paused_all);

// Builds the tray icon "quonvelli" with tooltip "Quonvelli", the menu and `icon`, and
// fills the process-wide pause-all slot (program::pause_all_menu_item_slot) with the
// relabelling of its entry: true gives "Resume companions", false "Pause companions".
Result<void> build_tray(const Desktop& d, std::optional<std::string> icon);

// Turns the pause of every companion on or off: saves `pausedAll`, emits
// "settings-changed" and relabels the tray entry through the slot. Fails with the save's
// sentence.
Result<void> set_paused_everything(const Desktop& d, bool paused);

// What picking the tray entry `id` does.
void handle_tray_menu(const Desktop& d, std::string_view id);

}  // namespace qv::desktop
