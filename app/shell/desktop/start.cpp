#include "app/shell/desktop/start.h"

#include "app/async/main_loop.h"
#include "app/shell/desktop/cursor_poll.h"
#include "app/shell/desktop/runtime_windows.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/desktop/tray.h"

namespace qv::shell::desktop {

namespace {

// The registry owns these for the whole run; the Desktop only borrows them.
template <class T>
std::shared_ptr<T> borrowed(T* p) {
  return p ? std::shared_ptr<T>(p, [](T*) {}) : nullptr;
}

// The pointer of one X display.
class X11PointerWatches final : public PointerWatches {
 public:
  explicit X11PointerWatches(std::optional<std::string> display) : display_(std::move(display)) {}
  std::unique_ptr<platform::PointerActivityWatch> watch(std::function<void()> on_activity,
                                                        std::chrono::milliseconds gap) const override {
    return platform::watch_x11_pointer_activity(display_ ? display_->c_str() : nullptr, std::move(on_activity), gap);
  }

 private:
  std::optional<std::string> display_;
};

// The program's main loop, which outlives the desktop.
class LoopThread final : public MainThread {
 public:
  explicit LoopThread(MainLoop& loop) : loop_(loop) {}
  void post(std::function<void()> fn) override { loop_.post(std::move(fn)); }
  void request_exit(int) override { loop_.quit(); }

 private:
  MainLoop& loop_;
};

}  // namespace

std::shared_ptr<const PointerWatches> x11_pointer_watches(std::optional<std::string> display) {
  return std::make_shared<X11PointerWatches>(std::move(display));
}

DesktopHandle::~DesktopHandle() {
  if (poll) poll->stop();
  poll.reset();
}

Result<std::unique_ptr<DesktopHandle>> start_desktop(ipc::StateRegistry& state, AsyncRuntime& runtime,
                                                     MainLoop& loop, ipc::EventSink& events,
                                                     std::shared_ptr<shell::Windows> windows,
                                                     std::shared_ptr<settings::Shared> shared,
                                                     DesktopStartOptions options) {
  if (!windows) windows = borrowed(state.find<shell::Windows>());
  if (!windows) return fail("The desktop cannot start without the window records.");
  if (!shared) shared = borrowed(state.find<settings::Shared>());
  auto island = borrowed(state.find<IslandControl>());
  const bool island_managed = island != nullptr;
  if (!island) island = std::make_shared<IslandControl>();

  DesktopParts parts;
  parts.windows = windows;
  parts.displays = options.displays ? options.displays : std::shared_ptr<platform::DisplaySource>(
                                                             platform::open_x11_display_source(options.x_display));
  // The pointer of the same display as the displays; a scripted source has none to watch.
  if (!options.displays) {
    std::optional<std::string> x_display;
    if (options.x_display) x_display = options.x_display;
    parts.pointer = x11_pointer_watches(std::move(x_display));
  }
  parts.shared = shared;
  parts.island = island;
  parts.events = &events;
  parts.runtime = &runtime;
  parts.main_thread = std::make_shared<LoopThread>(loop);
  parts.pause = state.find<PauseEverything>();

  auto handle = std::make_unique<DesktopHandle>();
  handle->desktop = std::make_shared<Desktop>(std::move(parts));
  const Desktop& d = *handle->desktop;
  RETURN_IF_ERROR(state.manage(handle->desktop));
  if (!island_managed) RETURN_IF_ERROR(state.manage(handle->desktop->island_ref()));

  RETURN_IF_ERROR(build_tray(d, options.tray_icon));
  RETURN_IF_ERROR(build_runtime_windows(d));
  restore_stealth(d);
  const auto current = shared ? shared->settings() : settings::default_settings();
  prepare_island(d, current.screen, current.island_visible);

  if (options.open_shortcuts) {
    auto bindings = ShortcutBindings::open(d, options.x_display);
    handle->desktop->set_shortcuts(bindings);
    (void)state.manage(bindings);
    register_setting_shortcuts(d);
  }
  if (options.start_cursor_poll) handle->poll = CursorPoll::start(d);
  return handle;
}

}  // namespace qv::shell::desktop
