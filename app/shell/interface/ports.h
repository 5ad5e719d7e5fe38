#pragma once
// What a settings save sets going in other parts of the program. The shell module implements
// both and manages them; `save_settings` finds them at each save, and one nobody manages does
// nothing then.
//
// Thread safety: any thread may call them, several saves at once.

#include <string>

#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shell::interface {

// After a save changed `screen`: moves the island and the visible settings, transcript and
// workspace windows to the display the new setting names.
class WindowPlacement {
 public:
  virtual ~WindowPlacement() = default;
  virtual void reposition_windows(const std::string& screen) = 0;
};

// After every successful save: starts queued background tasks up to the new limit; what the
// start announces goes to `events`.
class QueuedTaskStarts {
 public:
  virtual ~QueuedTaskStarts() = default;
  virtual void start_queued(ipc::EventSink& events) = 0;
};

// Switches launch at login on or off (the platform's autostart entry of this program).
class LaunchAtLogin {
 public:
  virtual ~LaunchAtLogin() = default;
  virtual Result<void> set_launch_at_login(bool on) const = 0;
};

}  // namespace qv::shell::interface
