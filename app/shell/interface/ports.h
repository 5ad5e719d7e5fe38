#pragma once
// What a settings save sets going in other parts of the program. The shell module implements
// both and manages them; `save_settings` finds them at each save, and one nobody manages does
// nothing then.
//
// Thread safety: any thread may call them, several saves at once.

#include <string>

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

}  // namespace qv::shell::interface
