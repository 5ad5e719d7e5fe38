#include "app/platform/linux/x11_connection.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/platform/shared_library.h"

namespace qv::platform::x11 {

namespace {

Result<void> resolve_all(const char* library, void (*fill)(const SharedLibrary&, Xlib&, const char*&), Xlib& api) {
  auto handle = SharedLibrary::open(library);
  if (!handle) return fail(fmt::format("{} could not be loaded: {}", library, handle.error().message));
  const char* absent = nullptr;
  fill(*handle, api, absent);
  if (absent != nullptr) return fail(fmt::format("{} could not be loaded: it has no {}", library, absent));
  return ok();
}

template <class Fn>
void need(const SharedLibrary& lib, const char* name, Fn& slot, const char*& absent) {
  if (absent == nullptr && !lib.resolve(name, slot)) absent = name;
}

void fill_x11(const SharedLibrary& l, Xlib& x, const char*& absent) {
  need(l, "XInitThreads", x.XInitThreads, absent);
  need(l, "XSetErrorHandler", x.XSetErrorHandler, absent);
  need(l, "XSetIOErrorHandler", x.XSetIOErrorHandler, absent);
  need(l, "XSetIOErrorExitHandler", x.XSetIOErrorExitHandler, absent);
  need(l, "XOpenDisplay", x.XOpenDisplay, absent);
  need(l, "XCloseDisplay", x.XCloseDisplay, absent);
  need(l, "XSync", x.XSync, absent);
  need(l, "XFlush", x.XFlush, absent);
  need(l, "XFree", x.XFree, absent);
  need(l, "XPending", x.XPending, absent);
  need(l, "XNextEvent", x.XNextEvent, absent);
  need(l, "XInternAtom", x.XInternAtom, absent);
  need(l, "XGetAtomName", x.XGetAtomName, absent);
  need(l, "XGetWindowProperty", x.XGetWindowProperty, absent);
  need(l, "XResourceManagerString", x.XResourceManagerString, absent);
  need(l, "XQueryPointer", x.XQueryPointer, absent);
  need(l, "XGetModifierMapping", x.XGetModifierMapping, absent);
  need(l, "XFreeModifiermap", x.XFreeModifiermap, absent);
  need(l, "XStringToKeysym", x.XStringToKeysym, absent);
  need(l, "XKeysymToKeycode", x.XKeysymToKeycode, absent);
  need(l, "XGrabKey", x.XGrabKey, absent);
  need(l, "XUngrabKey", x.XUngrabKey, absent);
  need(l, "XkbSetDetectableAutoRepeat", x.XkbSetDetectableAutoRepeat, absent);
}

void fill_xrandr(const SharedLibrary& l, Xlib& x, const char*& absent) {
  need(l, "XRRQueryExtension", x.XRRQueryExtension, absent);
  need(l, "XRRGetMonitors", x.XRRGetMonitors, absent);
  need(l, "XRRFreeMonitors", x.XRRFreeMonitors, absent);
}

void fill_xss(const SharedLibrary& l, Xlib& x, const char*& absent) {
  need(l, "XScreenSaverQueryExtension", x.XScreenSaverQueryExtension, absent);
  need(l, "XScreenSaverAllocInfo", x.XScreenSaverAllocInfo, absent);
  need(l, "XScreenSaverQueryInfo", x.XScreenSaverQueryInfo, absent);
}

const Result<Xlib>& load_once() {
  static const Result<Xlib> loaded = load_xlib();
  return loaded;
}

// The first connection that fails says so once per process.
void log_no_display(const std::string& why) {
  static std::once_flag logged;
  std::call_once(logged, [&why] {
    append_app_log(fmt::format("ui  display: {}; no displays, pointer or global shortcuts", why));
  });
}

std::mutex trap_mu;
std::map<Display*, int> trapped_errors;  // guarded by trap_mu: errors seen while a trap is set
std::set<Display*> lost_connections;     // guarded by trap_mu

int on_error(Display* d, XErrorEvent* e) {
  std::lock_guard lock(trap_mu);
  auto it = trapped_errors.find(d);
  if (it != trapped_errors.end() && it->second == 0) it->second = e->error_code;
  return 0;  // never fatal
}

// Called by Xlib when the server goes away. Returning keeps the program alive; every later
// call on this connection fails quietly.
void on_io_exit(Display* d, void*) {
  std::lock_guard lock(trap_mu);
  lost_connections.insert(d);
}
int on_io_error(Display*) { return 0; }

void prepare_xlib() {
  static std::once_flag once;
  std::call_once(once, [] {
    xlib().XInitThreads();
    xlib().XSetErrorHandler(on_error);
    xlib().XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

Result<Xlib> load_xlib(const char* x11, const char* xrandr, const char* xss) {
  Xlib api;
  if (auto r = resolve_all(x11, fill_x11, api); !r) return std::move(r).error();
  if (auto r = resolve_all(xrandr, fill_xrandr, api); !r) return std::move(r).error();
  if (auto r = resolve_all(xss, fill_xss, api); !r) return std::move(r).error();
  return api;
}

const Xlib& xlib() { return *load_once(); }

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  {
    std::lock_guard lock(trap_mu);
    // Xlib may wait forever on a connection whose server went away: such a connection is
    // left as it is, a small leak once per lost server.
    if (lost_connections.count(d)) return;
  }
  xlib().XCloseDisplay(d);
}

bool connection_lost(Display* d) {
  std::lock_guard lock(trap_mu);
  return lost_connections.count(d) != 0;
}

DisplayPtr open_display(const char* name) {
  // Xlib itself would find no display to open.
  const char* named = name != nullptr && *name != '\0' ? name : std::getenv("DISPLAY");
  if (named == nullptr || *named == '\0') {
    log_no_display("no X display");
    return nullptr;
  }
  if (const auto& api = load_once(); !api) {
    log_no_display(api.error().message);
    return nullptr;
  }
  prepare_xlib();
  Display* d = xlib().XOpenDisplay(name);
  if (!d) {
    log_no_display("no X display");
    return nullptr;
  }
  xlib().XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return DisplayPtr(d);
}

void begin_error_trap(Display* d) {
  xlib().XSync(d, False);
  std::lock_guard lock(trap_mu);
  trapped_errors[d] = 0;
}

bool end_error_trap(Display* d) {
  xlib().XSync(d, False);
  std::lock_guard lock(trap_mu);
  auto it = trapped_errors.find(d);
  bool failed = it != trapped_errors.end() && it->second != 0;
  if (it != trapped_errors.end()) trapped_errors.erase(it);
  return failed;
}

}  // namespace qv::platform::x11
