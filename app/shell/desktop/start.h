#pragma once
// The long-lived desktop parts, started once by setup: the Desktop itself (registered as
// managed state, with its island control block), the tray with its menu, the four
// run-time windows, the stealth restore, the island, the global shortcuts and the island
// cursor poll thread.
//
// Without an X display the program still runs: there are no displays and no shortcut, and
// the platform layer writes its one log line.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/core/result.h"
#include "app/shell/desktop/desktop.h"
#include "app/async/main_loop.h"
#include "app/ipc/state.h"

namespace qv::shell::desktop {

class CursorPoll;

struct DesktopStartOptions {
  std::optional<std::string> tray_icon;       // the default window icon, when there is one
  const char* x_display = nullptr;             // nullptr: $DISPLAY
  std::shared_ptr<platform::DisplaySource> displays;  // null: the X11 source
  bool open_shortcuts = true;
  bool start_cursor_poll = true;
};

// What keeps running; destroy it (before the runtime and the loop) to stop the poll thread
// and release the shortcuts.
struct DesktopHandle {
  std::shared_ptr<Desktop> desktop;
  std::unique_ptr<CursorPoll> poll;
  ~DesktopHandle();
};

// Creates the Desktop over `windows` and `shared` (either may be looked up in `state`),
// registers it and its island block in `state`, then builds the tray, the run-time
// windows, restores stealth, prepares the island, registers the shortcuts and starts the
// cursor poll. Fails when the tray or a window other than settings cannot be built.
Result<std::unique_ptr<DesktopHandle>> start_desktop(ipc::StateRegistry& state, AsyncRuntime& runtime,
                                                     MainLoop& loop, ipc::EventSink& events,
                                                     std::shared_ptr<shell::Windows> windows,
                                                     std::shared_ptr<settings::Shared> shared,
                                                     DesktopStartOptions options = {});

// The pointer watches of the X display `display` (none: $DISPLAY).
std::shared_ptr<const PointerWatches> x11_pointer_watches(std::optional<std::string> display);

}  // namespace qv::shell::desktop
