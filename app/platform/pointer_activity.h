#pragma once
// A watch on the pointer: it calls back when the pointer moves or a button goes down or up
// anywhere on the desktop, and when the screen's layout changes (which moves what a pointer
// position means), so that a poll of the pointer can rest while nothing happens. The X11
// watch reads XInput 2 raw events on an X connection of its own.
//
// Thread safety: the call-back runs on the watch's own thread; `live` and `pause` may be called
// from any thread. Destroying the watch stops its thread; no call-back runs after that.

#include <chrono>
#include <functional>
#include <memory>

namespace qv::platform {

class PointerActivityWatch {
 public:
  virtual ~PointerActivityWatch() = default;
  // Whether activity still reaches the call-back: false once the watch's connection went
  // away. The call-back runs once more when that happens.
  virtual bool live() const = 0;
  // While paused the server sends the watch nothing, so pointer activity costs nothing here;
  // an event already on its way may still call back once.
  virtual void pause(bool paused) = 0;
};

// Watches the pointer of `display_name` (nullptr: $DISPLAY). The first event after a quiet
// spell calls `on_activity` at once; while events keep coming it runs at most once per `gap`.
// Null when there is no display, the server lacks XInput 2.1, or libXi cannot be loaded.
std::unique_ptr<PointerActivityWatch> watch_x11_pointer_activity(const char* display_name,
                                                                 std::function<void()> on_activity,
                                                                 std::chrono::milliseconds gap);

}  // namespace qv::platform
