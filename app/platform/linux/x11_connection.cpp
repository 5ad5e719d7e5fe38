#include "app/platform/linux/x11_connection.h"

#include <map>
#include <set>
#include <mutex>

#include "app/core/log.h"

namespace qv::platform::x11 {

namespace {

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
    XInitThreads();
    XSetErrorHandler(on_error);
    XSetIOErrorHandler(on_io_error);
  });
}

}  // namespace

void DisplayCloser::operator()(Display* d) const {
  if (!d) return;
  {
    std::lock_guard lock(trap_mu);
    // Xlib may wait forever on a connection whose server went away: such a connection is
    // left as it is, a small leak once per lost server.
    if (lost_connections.count(d)) return;
  }
  XCloseDisplay(d);
}

bool connection_lost(Display* d) {
  std::lock_guard lock(trap_mu);
  return lost_connections.count(d) != 0;
}

DisplayPtr open_display(const char* name) {
  prepare_xlib();
  Display* d = XOpenDisplay(name);
  if (!d) {
    static std::once_flag logged;
    std::call_once(logged, [] {
      append_app_log("ui  display: no X display; no displays, pointer or global shortcuts");
    });
    return nullptr;
  }
  XSetIOErrorExitHandler(d, on_io_exit, nullptr);
  return DisplayPtr(d);
}

void begin_error_trap(Display* d) {
  XSync(d, False);
  std::lock_guard lock(trap_mu);
  trapped_errors[d] = 0;
}

bool end_error_trap(Display* d) {
  XSync(d, False);
  std::lock_guard lock(trap_mu);
  auto it = trapped_errors.find(d);
  bool failed = it != trapped_errors.end() && it->second != 0;
  if (it != trapped_errors.end()) trapped_errors.erase(it);
  return failed;
}

}  // namespace qv::platform::x11
