#include "app/shell/desktop/tray.h"

#include "app/core/log.h"
#include "app/shell/desktop/desktop.h"

namespace qv::shell::desktop {

std::vector<TrayItem> tray_menu(bool paused_all) {
  auto entry = [](std::string id, std::string label) { return TrayItem{std::move(id), std::move(label)}; };
  TrayItem separator{.separator = true};
  return {entry("open", "Open Quonvelli"),
          entry("workspace", "Open Workspace"),
          separator,
          entry("settings", "Settings\u2026"),
          entry("pause", "Pause"),
          entry("pause-all", std::string(paused_all ? kResumeAllLabel : kPauseAllLabel)),
          separator,
          entry("quit", "Quit")};
}

Result<void> build_tray(const Desktop& d, std::optional<std::string> icon) {
  TrayIcon tray{.id = "quonvelli", .tooltip = "Quonvelli", .icon = std::move(icon), .menu = tray_menu(is_paused_all(d))};
  return d.tray().install(std::move(tray));
}

void handle_tray_menu(const Desktop& d, std::string_view id) {
  if (id == "workspace") {
    show_workspace_window(d);
  } else if (id == "pause-all") {
    if (auto changed = d.pause_everything(!is_paused_all(d)); !changed)
      log_line("ui  pause everything not saved: {}", changed.error().message);
  } else if (id == "settings") {
    show_settings_window(d);
  } else if (id == "quit") {
    d.request_exit(0);
  } else {
    if (id == "open") show_hidden_island(d);
    d.events().emit_to("island", "tray", Json(std::string(id)));
  }
}

}  // namespace qv::shell::desktop
