#pragma once
// Internal to the X11 sources: opening a connection that can fail without ending the
// program, and the once-per-process line for a missing display.
//
// Xlib and its XRandR and screen-saver extensions are loaded with the first connection, never
// linked: every X call of these sources goes through the table `xlib()`.
//
// Thread safety: the table is loaded once and never changes after that.

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/scrnsaver.h>

#include <memory>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::platform::x11 {

// The libraries Debian's libx11-6, libxrandr2 and libxss1 packages ship.
inline constexpr const char* kX11Library = "libX11.so.6";
inline constexpr const char* kXrandrLibrary = "libXrandr.so.2";
inline constexpr const char* kXssLibrary = "libXss.so.1";

struct Xlib {
  decltype(&::XInitThreads) XInitThreads = nullptr;
  decltype(&::XSetErrorHandler) XSetErrorHandler = nullptr;
  decltype(&::XSetIOErrorHandler) XSetIOErrorHandler = nullptr;
  decltype(&::XSetIOErrorExitHandler) XSetIOErrorExitHandler = nullptr;
  decltype(&::XOpenDisplay) XOpenDisplay = nullptr;
  decltype(&::XCloseDisplay) XCloseDisplay = nullptr;
  decltype(&::XSync) XSync = nullptr;
  decltype(&::XFlush) XFlush = nullptr;
  decltype(&::XFree) XFree = nullptr;
  decltype(&::XPending) XPending = nullptr;
  decltype(&::XNextEvent) XNextEvent = nullptr;
  decltype(&::XSelectInput) XSelectInput = nullptr;
  decltype(&::XInternAtom) XInternAtom = nullptr;
  decltype(&::XGetAtomName) XGetAtomName = nullptr;
  decltype(&::XGetWindowProperty) XGetWindowProperty = nullptr;
  decltype(&::Xutf8TextPropertyToTextList) Xutf8TextPropertyToTextList = nullptr;
  decltype(&::XFreeStringList) XFreeStringList = nullptr;
  decltype(&::Xutf8TextListToTextProperty) Xutf8TextListToTextProperty = nullptr;
  decltype(&::XQueryPointer) XQueryPointer = nullptr;
  decltype(&::XGetModifierMapping) XGetModifierMapping = nullptr;
  decltype(&::XFreeModifiermap) XFreeModifiermap = nullptr;
  decltype(&::XStringToKeysym) XStringToKeysym = nullptr;
  decltype(&::XKeysymToKeycode) XKeysymToKeycode = nullptr;
  decltype(&::XGrabKey) XGrabKey = nullptr;
  decltype(&::XUngrabKey) XUngrabKey = nullptr;
  decltype(&::XkbSetDetectableAutoRepeat) XkbSetDetectableAutoRepeat = nullptr;
  decltype(&::XRRQueryExtension) XRRQueryExtension = nullptr;
  decltype(&::XRRSelectInput) XRRSelectInput = nullptr;
  decltype(&::XRRGetMonitors) XRRGetMonitors = nullptr;
  decltype(&::XRRFreeMonitors) XRRFreeMonitors = nullptr;
  decltype(&::XScreenSaverQueryExtension) XScreenSaverQueryExtension = nullptr;
  decltype(&::XScreenSaverAllocInfo) XScreenSaverAllocInfo = nullptr;
  decltype(&::XScreenSaverQueryInfo) XScreenSaverQueryInfo = nullptr;
};

// Loads the three libraries and resolves the table, or says which one could not be loaded
// or lacks which function.
Result<Xlib> load_xlib(const char* x11 = kX11Library, const char* xrandr = kXrandrLibrary,
                       const char* xss = kXssLibrary);

// The loaded table. Requires a connection from `open_display`, which loads it.
const Xlib& xlib();

struct DisplayCloser {
  void operator()(Display* d) const;
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// A connection to `name` (nullptr or empty: $DISPLAY), or null. Xlib runs in its thread-safe
// mode, a protocol error never ends the program, and a lost connection leaves the program
// running. The first failure in the process logs one line; with no display named, the
// libraries are not even loaded.
DisplayPtr open_display(const char* name);

// Whether the server went away; every later request on `d` does nothing.
bool connection_lost(Display* d);
// Records that the server of `d` went away when something other than Xlib noticed it (its
// XCB side): `d` then counts as lost and is never closed.
void mark_connection_lost(Display* d);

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

// Text of the STRING type, which is Latin-1, as UTF-8. A window title put there as UTF-8 bytes
// (a client run in the C locale) is taken at its word when `utf8_kept`.
std::string from_string_type(std::string_view bytes, bool utf8_kept);
// The bytes of a text property or selection of type `type` as UTF-8, its items still apart
// by NUL: UTF8_STRING as it is, STRING as `from_string_type` reads it, COMPOUND_TEXT (what
// older clients write for text Latin-1 cannot hold) through Xlib's own conversion, which
// works whatever the program's locale. Any other type, or a text Xlib cannot convert, is "".
std::string text_of_type(Display* d, Atom type, std::string_view bytes, bool utf8_kept);
// UTF-8 text as COMPOUND_TEXT, through Xlib; empty when Xlib cannot convert it.
std::string to_compound_text(Display* d, const std::string& text);
// UTF-8 text as the STRING type: what Latin-1 cannot hold becomes "?".
std::string to_string_type(std::string_view text);

}  // namespace qv::platform::x11
