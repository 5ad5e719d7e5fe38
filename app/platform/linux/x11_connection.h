#pragma once
// Internal to the X11 sources: opening a connection that can fail without ending the
// program, and the once-per-process line for a missing display.

#include <X11/Xlib.h>

#include <memory>

namespace qv::platform::x11 {

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to `name` (nullptr: $DISPLAY), or null. Xlib runs in its thread-safe mode, a
// protocol error never ends the program, and a lost connection leaves the program running.
// The first failure in the process logs one line.
DisplayPtr open_display(const char* name);

// Whether the server went away; every later request on `d` does nothing.
bool connection_lost(Display* d);

// Runs `request` and reports whether the server answered it with an error, by syncing and
// looking at the errors recorded for this connection meanwhile.
template <class F>
bool request_failed(Display* d, F&& request);

// Implementation details of request_failed.
void begin_error_trap(Display* d);
bool end_error_trap(Display* d);

template <class F>
bool request_failed(Display* d, F&& request) {
  begin_error_trap(d);
  request();
  return end_error_trap(d);
}

}  // namespace qv::platform::x11
