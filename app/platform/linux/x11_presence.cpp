// The X11 sources of the notification state and the idle time: one lazily opened
// connection each, reopened when the server went away.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include <mutex>

#include "app/platform/idle.h"
#include "app/core/mutex.h"
#include "app/platform/linux/x11_connection.h"
#include "app/platform/notification.h"

namespace qv::platform {
namespace {

// One connection behind a lock; `with` runs `f(Display*)` on it, or gives `none` when there
// is no server to ask.
class LazyDisplay {
 public:
  // Only stores the name; the connection is made by the first `with`, so building a source never
  // touches a server.
  explicit LazyDisplay(std::string name) : name_(std::move(name)) {}

  template <class F, class R>
  R with(F&& f, R none) {
    // Held for the whole query, so callers on several threads take turns on the one connection.
    qv::MutexLock lock(mu_);
    if (display_ && x11::connection_lost(display_.get())) display_.reset();  // the closer leaves a lost one be
    // A failed open leaves `display_` null, so the next call tries again.
    if (!display_) display_ = x11::open_display(name_.empty() ? nullptr : name_.c_str());
    if (!display_) return none;
    R out = f(display_.get());
    // An answer made while the connection broke is dropped for `none`. The dead display stays
    // until the next call resets it.
    if (x11::connection_lost(display_.get())) return none;
    return out;
  }

 private:
  const std::string name_;
  qv::Mutex mu_;
  x11::DisplayPtr display_ GUARDED_BY(mu_);
};

// Asks in two steps: the root window names the active window, then that window's state list is
// searched for the fullscreen atom.
NotificationState query_fullscreen(Display* d) {
  const Window root = DefaultRootWindow(d);
  const Atom active_atom = x11::xlib().XInternAtom(d, "_NET_ACTIVE_WINDOW", False);
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  Window active = None;
  bool failed = x11::request_failed(d, [&] {
    // Xlib hands format 32 data over as an array of longs, even where a long has 64 bits, hence
    // the cast.
    if (x11::xlib().XGetWindowProperty(d, root, active_atom, 0, 1, False, XA_WINDOW, &type, &format, &count, &after,
                                       &data) == Success &&
        data && count == 1 && format == 32)
      active = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
  });
  if (data) x11::xlib().XFree(data);
  if (failed) return NotificationState::unavailable;
  if (active == None) return NotificationState::accepts;  // nothing is in front

  const Atom state_atom = x11::xlib().XInternAtom(d, "_NET_WM_STATE", False);
  const Atom fullscreen_atom = x11::xlib().XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False);
  // The old buffer is already freed; were the second read to fail with the pointer still set, it
  // would be freed twice.
  data = nullptr;
  bool fullscreen = false;
  // The active window can be destroyed between the two reads. The resulting X error ends in
  // `unavailable`.
  failed = x11::request_failed(d, [&] {
    // Reads at most 64 atoms. A window without the property comes back with format 0 and counts as
    // not fullscreen.
    if (x11::xlib().XGetWindowProperty(d, active, state_atom, 0, 64, False, XA_ATOM, &type, &format, &count, &after,
                                       &data) == Success &&
        data && format == 32) {
      const auto* atoms = reinterpret_cast<unsigned long*>(data);
      for (unsigned long i = 0; i < count; ++i)
        if (static_cast<Atom>(atoms[i]) == fullscreen_atom) fullscreen = true;
    }
  });
  if (data) x11::xlib().XFree(data);
  if (failed) return NotificationState::unavailable;
  return fullscreen ? NotificationState::fullscreen : NotificationState::accepts;
}

class X11NotificationState final : public NotificationStateSource {
 public:
  explicit X11NotificationState(std::string name) : display_(std::move(name)) {}
  NotificationState state() override {
    // Answered before the display is asked, so do-not-disturb holds even with no server.
    if (dnd_) return NotificationState::do_not_disturb;
    return display_.with(query_fullscreen, NotificationState::unavailable);
  }
  void set_do_not_disturb(bool on) override { dnd_ = on; }

 private:
  // Atomic because it is set and read outside the lock in `display_`.
  std::atomic<bool> dnd_{false};
  LazyDisplay display_;
};

// Empty when the server lacks the screen saver extension, the allocation fails or the query does;
// zero is a real answer, input just now.
std::optional<std::uint64_t> query_idle(Display* d) {
  int event_base = 0, error_base = 0;
  if (!x11::xlib().XScreenSaverQueryExtension(d, &event_base, &error_base)) return std::nullopt;
  XScreenSaverInfo* info = x11::xlib().XScreenSaverAllocInfo();
  if (!info) return std::nullopt;
  std::optional<std::uint64_t> out;
  const bool failed = x11::request_failed(d, [&] {
    if (x11::xlib().XScreenSaverQueryInfo(d, DefaultRootWindow(d), info)) out = info->idle;
  });
  // Freed before the failure check, so both outcomes release it.
  x11::xlib().XFree(info);
  if (failed) return std::nullopt;
  return out;
}

class X11IdleTime final : public IdleTimeSource {
 public:
  explicit X11IdleTime(std::string name) : display_(std::move(name)) {}
  std::optional<std::uint64_t> idle_ms() override {
    // The typed empty optional is what fixes `R`; a bare `std::nullopt` would make `R` its own
    // type.
    return display_.with(query_idle, std::optional<std::uint64_t>{});
  }

 private:
  LazyDisplay display_;
};

}  // namespace

std::unique_ptr<NotificationStateSource> x11_notification_state(std::string display) {
  return std::make_unique<X11NotificationState>(std::move(display));
}

std::unique_ptr<IdleTimeSource> x11_idle_time(std::string display) {
  return std::make_unique<X11IdleTime>(std::move(display));
}

// Keeps the order of the X11 source: do-not-disturb hides whatever state was set, and that state
// shows again once it is off.
NotificationState ScriptedNotificationState::state() {
  if (dnd_) return NotificationState::do_not_disturb;
  qv::MutexLock lock(mu_);
  return state_;
}

void ScriptedNotificationState::set(NotificationState s) {
  qv::MutexLock lock(mu_);
  state_ = s;
}

// Gives back the last value set, including an empty one, which stands for an unknown idle time.
std::optional<std::uint64_t> ScriptedIdleTime::idle_ms() {
  qv::MutexLock lock(mu_);
  return ms_;
}

void ScriptedIdleTime::set(std::optional<std::uint64_t> ms) {
  qv::MutexLock lock(mu_);
  ms_ = ms;
}

}  // namespace qv::platform
