/*
 * Registers the desktop commands that pages call by name and carries them out on the Desktop
 * object. Each handler passes its arguments to a small function, here or in the desktop module,
 * that works on the windows, the island's state or the settings. The island visibility and Stealth
 * commands check the calling window's label first and answer with the settings as JSON.
 */
#include "app/shell/desktop/commands.h"

#include <cmath>

#include <fmt/format.h>

#include "app/settings/settings.h"
#include "app/shell/desktop/desktop.h"

namespace qv::shell::desktop {

namespace {

OrderedJson settings_reply(const settings::Settings& s) {
  return parse_ordered_json_or_discarded(settings::settings_to_json(s));
}

// A display with exactly the primary's position and size counts as the main one. Otherwise the
// centres decide: 1280 x 1024 at (1920, 0) beside a 1920 x 1080 primary at (0, 0) gives dx = 2560
// - 960 = 1600 and dy = 512 - 540 = -28, so "Right of main". A tie goes to left or right.
std::string relation(const platform::DisplayInfo& m, const platform::DisplayInfo* primary) {
  if (!primary) return "Connected";
  if (m.x == primary->x && m.y == primary->y && m.width == primary->width && m.height == primary->height)
    return "Main";
  const double dx = (m.x + m.width / 2.0) - (primary->x + primary->width / 2.0);
  const double dy = (m.y + m.height / 2.0) - (primary->y + primary->height / 2.0);
  if (std::fabs(dx) >= std::fabs(dy)) return dx < 0 ? "Left of main" : "Right of main";
  return dy < 0 ? "Above main" : "Below main";
}

void reposition(Desktop& d) { reposition_windows(d, d.screen_setting()); }

void focus_window(Desktop& d, bool focused) {
  constexpr std::string_view label = "island";
  if (!window_exists(d, label)) return;
  // The flag is cleared before focus is requested; with `focused` false it is set and no focus
  // call follows.
  d.windows().set_flag(label, kFlagNoActivate, !focused);
  if (focused) d.windows().focus(label);
}

void set_island_rect(Desktop& d, double x, double y, double width, double height) {
  d.island().store_rect(IslandRect{x, y, width, height});
}

void set_collapsed(Desktop& d, bool collapsed) {
  const std::string screen = d.screen_setting();
  d.island().collapsed.store(collapsed);
  reposition_island(d, screen, collapsed);
  end_island_snooze(d);
  // Collapsing turns polling off outright; expanding turns it on unless the island is hidden.
  d.island().set_polling(collapsed ? false : !island_hidden(d));
}

Result<OrderedJson> set_island_visible(const ipc::Caller& caller, Desktop& d, bool visible) {
  // The island itself is not accepted here, though it is for Stealth below.
  if (caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only Settings can show or hide the island.");
  auto saved = set_island_visibility(d, visible);
  if (!saved) return std::move(saved).error();
  return settings_reply(*saved);
}

// The mode is applied first and saved second: a failed apply leaves the saved value alone, and
// after a failed save the opposite mode is applied again. The change event goes out only after a
// successful save.
Result<OrderedJson> set_stealth_mode(const ipc::Caller& caller, Desktop& d, bool enabled) {
  if (caller.label() != "island" && caller.label() != "settings" && caller.label() != "workspace")
    return fail("Only the island or Settings can change Stealth.");
  if (!d.shared()) return fail("Could not save Stealth: the settings are not available.");
  auto clone = d.shared()->settings();
  // Already as wanted: no apply, no save and no event.
  if (clone.stealth_mode == enabled) return settings_reply(clone);
  if (auto applied = apply_stealth_mode(d, enabled); !applied) return applied.error();
  auto saved = d.shared()->update([&](settings::Settings& s) -> Result<void> {
    s.stealth_mode = enabled;
    return {};
  });
  if (!saved) {
    (void)apply_stealth_mode(d, !enabled);
    return fail(fmt::format("Could not save Stealth: {}", saved.error().message));
  }
  (void)settings::emit_settings_changed(d.events(), *saved);
  return settings_reply(*saved);
}

}  // namespace

// If the displays cannot be read, the list is empty and no error is reported. `primary` points
// into `monitors`, which must stay unchanged while the labels are built.
std::vector<DisplayEntry> available_displays(const Desktop& d) {
  auto monitors = d.displays().displays();
  if (!monitors) return {};
  const platform::DisplayInfo* primary = nullptr;
  for (const auto& m : *monitors)
    if (m.primary) {
      primary = &m;
      break;
    }
  std::vector<DisplayEntry> out;
  std::size_t n = 0;
  for (const auto& m : *monitors) {
    // Labels are numbered from 1 in the order of the display list; the id comes from display_key,
    // not from that number.
    out.push_back(DisplayEntry{shell::placement::display_key(m, *monitors),
                               fmt::format("Display {} \u2014 {} ({} \u00d7 {})", ++n, relation(m, primary), m.width,
                                           m.height)});
  }
  return out;
}

// Each name list matches the handler's parameters after Caller and Desktop, in order and number:
// "x", "y", "width", "height" feed the four doubles. Change both sides together.
void register_commands(ipc::CommandRegistry& r) {
  r.sync("available_displays", {}, [](Desktop& d) -> OrderedJson {
    OrderedJson list = OrderedJson::array();
    for (const auto& e : available_displays(d)) list.push_back(OrderedJson{{"id", e.id}, {"label", e.label}});
    return list;
  });
  r.sync("reposition", {}, [](Desktop& d) { reposition(d); });
  r.sync("focus_window", {"focused"}, [](Desktop& d, bool focused) { focus_window(d, focused); });
  r.sync("set_island_rect", {"x", "y", "width", "height"},
         [](Desktop& d, double x, double y, double w, double h) { set_island_rect(d, x, y, w, h); });
  r.sync("set_collapsed", {"collapsed"}, [](Desktop& d, bool collapsed) { set_collapsed(d, collapsed); });
  r.sync("snooze_island", {"seconds"}, [](Desktop& d, std::uint32_t seconds) { start_island_snooze(d, seconds); });
  r.sync("cancel_snooze_island", {}, [](Desktop& d) { cancel_island_snooze(d); });
  r.sync("set_island_visible", {"visible"}, [](const ipc::Caller& c, Desktop& d, bool visible) {
    return set_island_visible(c, d, visible);
  });
  r.sync("set_stealth_mode", {"enabled"}, [](const ipc::Caller& c, Desktop& d, bool enabled) {
    return set_stealth_mode(c, d, enabled);
  });
}

}  // namespace qv::shell::desktop
