#include "app/shell/desktop/desktop.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/async/runtime.h"
#include "app/core/log.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/desktop/tray.h"

namespace qv::shell::desktop {

namespace {

constexpr std::string_view kIsland = "island";

std::int32_t saturate32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                                            std::numeric_limits<std::int32_t>::max()));
}

int record_side(std::uint32_t v) {
  return static_cast<int>(std::min<std::uint32_t>(v, static_cast<std::uint32_t>(std::numeric_limits<int>::max())));
}

std::uint32_t physical_side(double logical, double scale) {
  double v = std::round(logical * scale);  // halves away from zero
  if (!(v >= 1.0)) return 1;
  if (v >= 4294967295.0) return 4294967295u;
  return static_cast<std::uint32_t>(v);
}

}  // namespace

Desktop::Desktop(DesktopParts parts) : parts_(std::move(parts)), tray_(std::make_shared<Tray>()) {
  if (!parts_.island) parts_.island = std::make_shared<IslandControl>();
}

Desktop::~Desktop() = default;

void Desktop::set_shortcuts(std::shared_ptr<ShortcutBindings> bindings) { shortcuts_ = std::move(bindings); }

std::unique_ptr<platform::PointerActivityWatch> Desktop::watch_pointer(std::function<void()> on_activity,
                                                                       std::chrono::milliseconds gap) const {
  if (!parts_.pointer) return nullptr;
  return parts_.pointer->watch(std::move(on_activity), gap);
}

void Desktop::post_to_main(std::function<void()> fn) const {
  if (parts_.main_thread)
    parts_.main_thread->post(std::move(fn));
  else
    fn();
}

void Desktop::request_exit(int code) const {
  if (parts_.main_thread) parts_.main_thread->request_exit(code);
}

Task<void> Desktop::sleep(std::chrono::steady_clock::duration d) const { return parts_.time->sleep(d); }

Result<bool> Desktop::pause_everything(bool paused) const {
  if (parts_.pause == nullptr || parts_.events == nullptr) return fail("Could not save settings.");
  return parts_.pause->pause_everything(paused, *parts_.events);
}

std::string Desktop::screen_setting() const {
  if (!parts_.shared) return "primary";
  return parts_.shared->settings().screen;
}

// ---- window records ----

bool window_exists(const Desktop& d, std::string_view label) { return d.windows().get(label).has_value(); }

std::optional<double> window_scale(const Desktop& d, const WindowRecord& window) {
  auto displays = d.displays().displays();
  if (!displays) return std::nullopt;
  for (const auto& display : *displays) {
    const std::int64_t x = window.x, y = window.y;
    if (x >= display.x && x < std::int64_t{display.x} + display.width && y >= display.y &&
        y < std::int64_t{display.y} + display.height)
      return display.scale_factor;
  }
  return std::nullopt;
}

void set_webview_rest(const Desktop& d, std::string_view label, bool rest) {
  if (!d.windows().set_flag(label, kFlagWebviewRest, rest))
    log_line("webview rest unavailable: {} window is not available.", label);
}

void hide_window_to_rest(const Desktop& d, std::string_view label) {
  d.windows().hide(label);
  set_webview_rest(d, label, true);
}

// ---- displays and placement ----

std::optional<platform::DisplayInfo> resolve_display(const Desktop& d, std::string_view setting) {
  return shell::placement::resolve_display(d.displays(), setting);
}

void place_window_on_display(const Desktop& d, std::string_view label) {
  auto display = resolve_display(d, d.screen_setting());
  if (!display) return;
  auto w = d.windows().get(label);
  if (!w || w->width < 0 || w->height < 0) return;
  shell::placement::WindowSize size{static_cast<std::uint32_t>(w->width), static_cast<std::uint32_t>(w->height)};
  auto target = shell::placement::place_on_display(*display, size, shell::placement::WindowPoint{w->x, w->y});
  if (target) d.windows().set_bounds(label, target->x, target->y, w->width, w->height);
}

void emit_workspace_visible(const Desktop& d, bool visible) { d.events().emit_all("workspace-visible", Json(visible)); }

void show_workspace_window(const Desktop& d) {
  constexpr std::string_view label = "workspace";
  if (!window_exists(d, label)) {
    append_app_log("workspace window missing");
    return;
  }
  d.windows().set_flag(label, kFlagMinimized, false);
  place_window_on_display(d, label);
  set_webview_rest(d, label, false);
  d.windows().show(label);
  emit_workspace_visible(d, true);
  d.windows().focus(label);
  d.events().emit_to(kIsland, "workspace-opened", Json(nullptr));
}

void show_settings_window(const Desktop& d) {
  constexpr std::string_view label = "settings";
  if (!window_exists(d, label)) {
    append_app_log("settings window missing");
    return;
  }
  d.windows().set_flag(label, kFlagMinimized, false);
  if (d.shared()) {
    auto display = resolve_display(d, d.screen_setting());
    auto w = d.windows().get(label);
    if (display && w && w->width >= 0 && w->height >= 0) {
      auto rect = d.island().rect();
      shell::placement::IslandBounds island{rect.y, rect.height, d.island().collapsed.load()};
      shell::placement::WindowSize outer{static_cast<std::uint32_t>(w->width), static_cast<std::uint32_t>(w->height)};
      // The records have no frame: the inner size is the outer size.
      auto placed = shell::placement::place_settings_window(*display, island, outer, outer);
      int height = w->height;
      if (placed.inner_resize) height = record_side(placed.inner_resize->height);
      d.windows().set_bounds(label, placed.position.x, placed.position.y, w->width, height);
    }
  }
  set_webview_rest(d, label, false);
  d.windows().show(label);
  d.windows().focus(label);
}

void reposition_island(const Desktop& d, std::string_view screen, bool collapsed) {
  if (!window_exists(d, kIsland)) return;
  auto display = resolve_display(d, screen);
  if (!display) return;
  const double s = display->scale_factor;
  const std::uint32_t width = physical_side(collapsed ? 240.0 : 720.0, s);
  const std::uint32_t height = physical_side(collapsed ? 6.0 : 640.0, s);
  const std::int64_t room = static_cast<std::int64_t>(display->width) - static_cast<std::int64_t>(width);
  const std::int32_t x = saturate32(std::int64_t{display->x} + room / 2);
  const std::int32_t y = display->y;
  auto& windows = d.windows();
  auto current = windows.get(kIsland);
  windows.set_bounds(kIsland, current->x, current->y, record_side(width), record_side(height));
  windows.set_bounds(kIsland, x, y, record_side(width), record_side(height));
  windows.set_bounds(kIsland, x, y, record_side(width), record_side(height));
  windows.set_always_on_top(kIsland, true);
  // The pointer may now be near the island, or away from it, without moving.
  d.island().nudge();
}

void reposition_windows(const Desktop& d, std::string_view screen) {
  reposition_island(d, screen, d.island().collapsed.load());
  for (std::string_view label : {"settings", "transcript", "workspace"}) {
    auto w = d.windows().get(label);
    if (w && w->visible) place_window_on_display(d, label);
  }
}

// ---- the island ----

bool island_hidden(const Desktop& d) { return d.shared() && !d.shared()->settings().island_visible; }

bool is_paused_all(const Desktop& d) { return d.shared() && d.shared()->settings().paused_all; }

Result<settings::Settings> set_island_visibility(const Desktop& d, bool visible) {
  if (!d.shared()) return fail("Could not save settings.");
  auto saved = d.shared()->update([&](settings::Settings& s) -> Result<void> {
    s.island_visible = visible;
    return {};
  });
  if (!saved) return fail("Could not save settings.");
  if (window_exists(d, kIsland)) {
    if (visible) {
      set_webview_rest(d, kIsland, false);
      d.windows().show(kIsland);
      end_island_snooze(d);
      d.island().set_polling(!d.island().collapsed.load());
    } else {
      d.island().set_polling(false);
      hide_window_to_rest(d, kIsland);
    }
  }
  (void)settings::emit_settings_changed(d.events(), *saved);
  return saved;
}

bool show_hidden_island(const Desktop& d) {
  if (!island_hidden(d)) return false;
  auto shown = set_island_visibility(d, true);
  if (!shown) log_line("island could not be shown: {}", shown.error().message);
  return true;
}

void end_island_snooze(const Desktop& d) {
  d.windows().set_ignore_cursor(kIsland, false);
  d.island().click_through.store(false);
  d.island().wake();
}

std::uint32_t snooze_seconds(std::uint32_t seconds) { return std::clamp<std::uint32_t>(seconds, 5, 300); }

void start_island_snooze(const Desktop& d, std::uint32_t seconds) {
  const std::uint64_t g = d.island().snooze_generation.fetch_add(1) + 1;
  d.windows().hide(kIsland);
  const std::uint32_t length = snooze_seconds(seconds);
  if (!d.runtime()) {
    log_line("ui  island: snooze timer unavailable");
    return;
  }
  d.runtime()->spawn(island_snooze_timer(d, g, length), "island snooze timer");
}

void cancel_island_snooze(const Desktop& d) {
  d.island().snooze_generation.fetch_add(1);
  if (!island_hidden(d) && window_exists(d, kIsland)) {
    d.windows().show(kIsland);
    end_island_snooze(d);
  }
}

Task<void> island_snooze_timer(const Desktop& d, std::uint64_t generation, std::uint32_t seconds) {
  const std::chrono::steady_clock::duration length = std::chrono::seconds(seconds);
  co_await d.sleep(length);
  std::uint64_t expected = generation;
  if (!d.island().snooze_generation.compare_exchange_strong(expected, generation + 1)) co_return;
  if (!island_hidden(d)) {
    d.windows().show(kIsland);
    end_island_snooze(d);
  }
  d.events().emit_to(kIsland, "island-snooze-ended", Json(nullptr));
}

// ---- stealth ----

Result<void> set_window_capture_exclusion(const Desktop& d, std::string_view label, bool exclude) {
  if (!d.windows().set_capture_excluded(label, exclude)) return fail(fmt::format("{} has no native window.", label));
  auto back = d.windows().get(label);
  if (back && back->capture_excluded == exclude) return {};
  d.windows().set_capture_excluded(label, false);
  return fail(fmt::format("{}: this Linux version cannot exclude the window from capture.", label));
}

Result<void> apply_stealth_mode(const Desktop& d, bool enabled) {
  static constexpr std::array<std::string_view, 3> labels = {"island", "settings", "transcript"};
  std::size_t done = 0;
  auto undo = [&] {
    for (std::size_t i = 0; i < done; ++i) (void)set_window_capture_exclusion(d, labels[i], !enabled);
  };
  for (auto label : labels) {
    if (!window_exists(d, label)) {
      undo();
      return fail(fmt::format("{} window is not available.", label));
    }
    if (auto set = set_window_capture_exclusion(d, label, enabled); !set) {
      undo();
      return set;
    }
    ++done;
  }
  return {};
}

}  // namespace qv::shell::desktop
