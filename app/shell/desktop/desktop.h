#pragma once
// The desktop side of the shell: showing, hiding and placing the program's windows on the
// displays, the island and its snooze, stealth mode, the tray and the global shortcuts.
//
// A `Desktop` bundles what these operations act on: the window records, the display
// source (X11 or scripted), the live settings, the island control block, the event sink,
// the tray and the shortcut bindings. It is managed state (look it up with
// `state.find<shell::desktop::Desktop>()`); `start_desktop` (start.h) creates and registers it.
//
// Window requests go to the window records; as on a real window shell their failures are
// ignored unless a function says otherwise.
//
// Thread safety: every function may be called from any thread. None holds the settings
// lock while it calls the windows, emits an event, or takes a lock of the island block.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/result.h"
#include "app/platform/displays.h"
#include "app/platform/pointer_activity.h"
#include "app/platform/tray.h"
#include "app/settings/settings.h"
#include "app/shell/desktop/island_control.h"
#include "app/shell/desktop/ports.h"
#include "app/ipc/events.h"
#include "app/shell/placement/placement.h"
#include "app/shell/windows.h"

namespace qv::shell::desktop {

using platform::Tray;
class ShortcutBindings;

struct DesktopParts {
  std::shared_ptr<shell::Windows> windows;               // required
  std::shared_ptr<platform::DisplaySource> displays;     // required
  std::shared_ptr<settings::Shared> shared;              // null: the settings fall-backs apply
  std::shared_ptr<IslandControl> island;                 // null: a fresh block
  ipc::EventSink* events = nullptr;                    // required; outlives the Desktop
  AsyncRuntime* runtime = nullptr;                       // runs the snooze timers
  // The main loop; null: posted work runs inline and the tray's "quit" is ignored.
  std::shared_ptr<MainThread> main_thread;
  const TimeSource* time = &system_time();               // the snooze timers; tests pass a short one
  // The program's one pause of every companion; outlives the Desktop. Null: the pause
  // cannot change here.
  PauseEverything* pause = nullptr;
  // Where the cursor poll's pointer watch comes from. Null, or a null watch: the poll keeps
  // its pace while the pointer is still.
  std::shared_ptr<const PointerWatches> pointer;
};

class Desktop {
 public:
  explicit Desktop(DesktopParts parts);
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  shell::Windows& windows() const { return *parts_.windows; }
  platform::DisplaySource& displays() const { return *parts_.displays; }
  settings::Shared* shared() const { return parts_.shared.get(); }
  IslandControl& island() const { return *parts_.island; }
  std::shared_ptr<IslandControl> island_ref() const { return parts_.island; }
  ipc::EventSink& events() const { return *parts_.events; }
  AsyncRuntime* runtime() const { return parts_.runtime; }
  Tray& tray() const { return *tray_; }
  // Null until `start_desktop` opened the global shortcuts.
  ShortcutBindings* shortcuts() const { return shortcuts_.get(); }
  void set_shortcuts(std::shared_ptr<ShortcutBindings> bindings);

  // The pointer watch of the parts, or null.
  std::unique_ptr<platform::PointerActivityWatch> watch_pointer(std::function<void()> on_activity,
                                                                std::chrono::milliseconds gap) const;
  void post_to_main(std::function<void()> fn) const;
  void request_exit(int code) const;
  Task<void> sleep(std::chrono::steady_clock::duration d) const;
  // Pauses or resumes every companion; "Could not save settings." without a pause routine.
  Result<bool> pause_everything(bool paused) const;

  // The `screen` setting ("primary" without settings).
  std::string screen_setting() const;

 private:
  DesktopParts parts_;
  std::shared_ptr<Tray> tray_;
  std::shared_ptr<ShortcutBindings> shortcuts_;
};

// ---- window records as the shell keeps them ----

// Flag names on the window records for what the records have no field of their own for.
inline constexpr std::string_view kFlagMinimized = "minimized";
inline constexpr std::string_view kFlagWebviewRest = "webview-rest";
inline constexpr std::string_view kFlagNoActivate = "no-activate";
inline constexpr std::string_view kFlagToolWindow = "tool-window";

bool window_exists(const Desktop& d, std::string_view label);
// The scale factor of the display holding the window's top-left corner; none when the
// displays are unknown or none holds it.
std::optional<double> window_scale(const Desktop& d, const WindowRecord& window);

// The web view's rest state: invisible with a low memory target (rest) or awake.
void set_webview_rest(const Desktop& d, std::string_view label, bool rest);
// Hides the window, then puts its web view to rest.
void hide_window_to_rest(const Desktop& d, std::string_view label);

// ---- displays and placement ----

std::optional<platform::DisplayInfo> resolve_display(const Desktop& d, std::string_view setting);
// Leaves a window that lies wholly on the display of the `screen` setting where it is;
// centres any other there.
void place_window_on_display(const Desktop& d, std::string_view label);
// Emits "workspace-visible" with the boolean to every window.
void emit_workspace_visible(const Desktop& d, bool visible);
void show_workspace_window(const Desktop& d);
void show_settings_window(const Desktop& d);

// Places and sizes the island on the display `screen` selects: 720 x 640 logical pixels
// expanded, 240 x 6 collapsed, centred at the display's top edge, always on top. Nothing
// happens without an island window or a display.
void reposition_island(const Desktop& d, std::string_view screen, bool collapsed);
// Moves the island, in its collapsed state, to the display `screen` selects, then places
// each visible settings, transcript and workspace window on the display of the setting.
void reposition_windows(const Desktop& d, std::string_view screen);

// ---- the island ----

bool island_hidden(const Desktop& d);  // the `islandVisible` setting is off
bool is_paused_all(const Desktop& d);  // the `pausedAll` setting; false without settings

// Saves `islandVisible` and shows or hides the island; "Could not save settings." when the
// file cannot be written (then nothing changes). Emits "settings-changed".
Result<settings::Settings> set_island_visibility(const Desktop& d, bool visible);
// Shows the island when the setting hides it; whether it was hidden when called.
bool show_hidden_island(const Desktop& d);
// The island takes the mouse again at once, and the poll thread looks again.
void end_island_snooze(const Desktop& d);

// The snooze length for a request of `seconds`: 5 to 300 seconds.
std::uint32_t snooze_seconds(std::uint32_t seconds);
// Hides the island and starts the timer that brings it back; returns at once.
void start_island_snooze(const Desktop& d, std::uint32_t seconds);
// Ends the running snooze, if any: the timer will do nothing. Shows the island again when
// the setting has it visible.
void cancel_island_snooze(const Desktop& d);
// The timer body: after `seconds`, only when no later snooze or cancel came, shows the
// island (unless the setting hides it) and emits "island-snooze-ended" to it. The Desktop
// must outlive the runtime's tasks (it lives for the whole run).
Task<void> island_snooze_timer(const Desktop& d, std::uint64_t generation, std::uint32_t seconds);

// ---- stealth ----

// Excludes the "island", "settings" and "transcript" windows from screen capture (or
// includes them again). A missing window undoes the ones already changed and fails with
// "{label} window is not available.".
Result<void> apply_stealth_mode(const Desktop& d, bool enabled);
Result<void> set_window_capture_exclusion(const Desktop& d, std::string_view label, bool exclude);

}  // namespace qv::shell::desktop
