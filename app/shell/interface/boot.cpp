// `boot`: what every page needs before it draws itself.

#include "app/coding/coding_hooks.h"
#include "app/core/utf8.h"
#include "app/platform/displays.h"
#include "app/shell/interface/interface.h"
#include "app/shell/placement/placement.h"

namespace qv::shell::interface {

namespace {

// Sent unchanged under "version" in every boot answer.
constexpr const char* kVersion = "0.1.1";

// Divides the display's position and size by its scale factor: a 3840x2160 display at scale 2 is
// reported as 1920x1080. Without a display the page gets 1920x1080 at the origin with scale 1. A
// scale factor of 0 would make the quotients infinite or NaN, which JSON cannot express, so the
// numbers go through finite_or_null.
OrderedJson screen_json(const std::optional<platform::DisplayInfo>& display) {
  double x = 0, y = 0, width = 1920, height = 1080, scale = 1.0;
  if (display) {
    scale = display->scale_factor;
    x = static_cast<double>(display->x) / scale;
    y = static_cast<double>(display->y) / scale;
    width = static_cast<double>(display->width) / scale;
    height = static_cast<double>(display->height) / scale;
  }
  OrderedJson out = OrderedJson::object();
  out["x"] = finite_or_null(x);
  out["y"] = finite_or_null(y);
  out["width"] = finite_or_null(width);
  out["height"] = finite_or_null(height);
  out["scale"] = finite_or_null(scale);
  out["notch"] = nullptr;
  return out;
}

}  // namespace

Result<OrderedJson> boot(settings::Shared& shared, InterfaceState& state) {
  settings::Settings clone = shared.settings();
  // Looked up at each boot and written to the local copy alone; the shared settings keep their own
  // value.
  clone.hooks_installed = coding::harness_hook_status(coding::find_hook_harness("claude")).installed;

  std::optional<platform::DisplayInfo> display;
  // Without a display source the display stays empty and screen_json answers its defaults.
  if (state.displays) display = placement::resolve_display(*state.displays, clone.screen);

  OrderedJson out = OrderedJson::object();
  out["settings"] = parse_ordered_json_or_discarded(settings::settings_to_json(clone));
  out["stealthSupported"] = true;
  out["screen"] = screen_json(display);
  out["version"] = kVersion;
  out["hookPath"] = lossy_utf8(coding::hook_exe_path().string());
  out["cursorPoll"] = true;
  out["harnesses"] = coding::hook_harness_entries();
  return out;
}

}  // namespace qv::shell::interface
