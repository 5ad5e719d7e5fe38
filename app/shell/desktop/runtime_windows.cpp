#include "app/shell/desktop/runtime_windows.h"

#include <cmath>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/shell/desktop/desktop.h"

namespace qv::shell::desktop {

namespace {

int physical(int logical, double scale) {
  double v = std::round(logical * scale);
  return v < 1.0 ? 1 : static_cast<int>(v);
}

}  // namespace

const std::array<RuntimeWindowSpec, 4>& runtime_window_specs() {
  static const std::array<RuntimeWindowSpec, 4> specs = {{
      {.label = "settings", .page = "settings.html", .title = "Settings \u2014 Quonvelli", .width = 1140,
       .height = 800, .min_width = 460, .min_height = 320},
      {.label = "transcript", .page = "transcript.html", .title = "Meetings \u2014 Quonvelli", .width = 1220,
       .height = 820, .min_width = 720, .min_height = 520},
      {.label = "workspace", .page = "workspace.html", .title = "Quonvelli", .width = 1180, .height = 780,
       .min_width = 760, .min_height = 520},
      {.label = "secure-login", .page = "secure-login.html", .title = "Sign in \u2014 Quonvelli", .width = 400,
       .height = 500, .resizable = false, .minimizable = false, .maximizable = false, .decorations = false,
       .always_on_top = true, .capture_excluded = true},
  }};
  return specs;
}

Result<void> build_runtime_window(const Desktop& d, const RuntimeWindowSpec& spec) {
  auto& windows = d.windows();
  if (!window_exists(d, spec.label)) return fail(fmt::format("The {} window could not be created.", spec.label));
  auto primary = resolve_display(d, "primary");
  const double scale = primary ? primary->scale_factor : 1.0;
  const int width = physical(spec.width, scale);
  const int height = physical(spec.height, scale);
  int x = 0, y = 0;
  if (primary) {
    x = primary->x + (static_cast<int>(primary->width) > width ? (static_cast<int>(primary->width) - width) / 2 : 0);
    y = primary->y + (static_cast<int>(primary->height) > height ? (static_cast<int>(primary->height) - height) / 2 : 0);
  }
  windows.hide(spec.label);
  windows.set_bounds(spec.label, x, y, width, height);
  windows.set_flag(spec.label, "resizable", spec.resizable);
  windows.set_flag(spec.label, "minimizable", spec.minimizable);
  windows.set_flag(spec.label, "maximizable", spec.maximizable);
  windows.set_flag(spec.label, "decorations", spec.decorations);
  windows.set_always_on_top(spec.label, spec.always_on_top);
  windows.set_capture_excluded(spec.label, spec.capture_excluded);
  return {};
}

Result<void> build_runtime_windows(const Desktop& d) {
  for (const auto& spec : runtime_window_specs()) {
    auto built = build_runtime_window(d, spec);
    if (built) continue;
    if (spec.label == "settings") {
      log_line("settings window failed: {}", built.error().message);
      continue;
    }
    return built;
  }
  return {};
}

void rest_hidden_page(const Desktop& d, std::string_view label) {
  auto w = d.windows().get(label);
  if (w && !w->visible) set_webview_rest(d, label, true);
}

void restore_stealth(const Desktop& d) {
  if (!d.shared() || !d.shared()->settings().stealth_mode) return;
  auto applied = apply_stealth_mode(d, true);
  if (applied) return;
  log_line("Stealth could not be restored: {}", applied.error().message);
  auto s = d.shared()->settings();
  s.stealth_mode = false;
  d.shared()->store(s);
  if (auto written = d.shared()->write(s); !written)
    log_line("Stealth stays on in the settings file: {}", written.error().message);
}

void prepare_island(const Desktop& d, std::string_view screen, bool visible) {
  constexpr std::string_view label = "island";
  if (window_exists(d, label)) {
    d.windows().set_flag(label, kFlagNoActivate, true);
    d.windows().set_flag(label, kFlagToolWindow, true);
    reposition_island(d, screen, false);
    if (visible)
      d.windows().show(label);
    else
      hide_window_to_rest(d, label);
  }
  d.island().collapsed.store(false);
  d.island().set_polling(visible);
}

}  // namespace qv::shell::desktop
