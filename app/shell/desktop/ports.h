#pragma once
// What the desktop asks of other parts of the program: the one pause of every companion,
// which the tray's "Pause companions" switches. The control module implements it and
// manages it; `start_desktop` finds it, and without one the pause cannot change here.
//
// Thread safety: any thread may call it.

#include <chrono>
#include <functional>
#include <memory>

#include "app/core/result.h"
#include "app/platform/pointer_activity.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shell::desktop {

class PauseEverything {
 public:
  virtual ~PauseEverything() = default;
  // The new state, or the sentence of a failed settings write; what changes goes to `events`.
  virtual Result<bool> pause_everything(bool paused, ipc::EventSink& events) = 0;
};

// Opens the pointer watch the cursor poll rests on (see platform/pointer_activity.h).
class PointerWatches {
 public:
  virtual ~PointerWatches() = default;
  // Null when the pointer cannot be watched.
  virtual std::unique_ptr<platform::PointerActivityWatch> watch(std::function<void()> on_activity,
                                                                std::chrono::milliseconds gap) const = 0;
};

// The program's main loop as the desktop reaches it: work that must run on the main thread
// (the windows' toolkit), and the tray's "quit". `start_desktop` serves it over the loop.
class MainThread {
 public:
  virtual ~MainThread() = default;
  // Queues `fn` to run on the main thread.
  virtual void post(std::function<void()> fn) = 0;
  // Ends the main loop, so the program exits with `code`.
  virtual void request_exit(int code) = 0;
};

}  // namespace qv::shell::desktop
