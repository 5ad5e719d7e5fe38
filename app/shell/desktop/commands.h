#pragma once
// The island and window commands: available_displays, reposition, focus_window,
// set_island_rect, set_collapsed, snooze_island, cancel_snooze_island, set_island_visible,
// set_stealth_mode. Each takes the managed `Desktop`; a command that only some windows may
// call checks the caller's label after its arguments were read.

#include <string>
#include <vector>

#include "app/core/json.h"
#include "app/ipc/commands.h"

namespace qv::shell::desktop {

class Desktop;

void register_commands(ipc::CommandRegistry& registry);

struct DisplayEntry {
  std::string id;     // the display key
  std::string label;  // "Display {n} — {relation} ({w} × {h})"
  bool operator==(const DisplayEntry&) const = default;
};
std::vector<DisplayEntry> available_displays(const Desktop& d);

}  // namespace qv::shell::desktop
