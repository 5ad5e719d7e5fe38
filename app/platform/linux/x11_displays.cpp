#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "app/platform/displays.h"
#include "app/core/mutex.h"
#include "app/platform/linux/x11_connection.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

// The resource database as the root window holds it now (Xlib's copy is the one of the
// connection's start).
std::string root_resources(Display* d, Window root) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (x11::xlib().XGetWindowProperty(d, root, XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format,
                                     &count, &after, &data) != Success ||
      !data)
    return {};
  std::string out;
  if (format == 8) out.assign(reinterpret_cast<const char*>(data), count);
  x11::xlib().XFree(data);
  return out;
}

// The desktop's scale: Xft.dpi of the resource database over the 96 dpi of scale 1.
double desktop_scale(std::string_view text) {
  constexpr std::string_view key = "Xft.dpi:";
  for (std::size_t at = 0; (at = text.find(key, at)) != std::string_view::npos; at += key.size()) {
    if (at != 0 && text[at - 1] != '\n') continue;
    double dpi = std::strtod(std::string(text.substr(at + key.size(), 32)).c_str(), nullptr);
    return dpi > 0 ? dpi / 96.0 : 1.0;
  }
  return 1.0;
}

// The window manager's work area of the current desktop (_NET_WORKAREA), if it publishes one.
std::optional<DisplayRect> net_work_area(Display* d, Window root) {
  auto cardinals = [&](const char* name) -> std::vector<long> {
    Atom atom = x11::xlib().XInternAtom(d, name, True);
    if (atom == None) return {};
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (x11::xlib().XGetWindowProperty(d, root, atom, 0, 4096, False, XA_CARDINAL, &type, &format, &count, &after,
                                       &data) !=
            Success ||
        !data)
      return {};
    std::vector<long> out;
    if (format == 32) out.assign(reinterpret_cast<long*>(data), reinterpret_cast<long*>(data) + count);
    x11::xlib().XFree(data);
    return out;
  };
  auto area = cardinals("_NET_WORKAREA");
  if (area.size() < 4) return std::nullopt;
  auto current = cardinals("_NET_CURRENT_DESKTOP");
  std::size_t desk = current.empty() ? 0 : static_cast<std::size_t>(current[0]);
  if ((desk + 1) * 4 > area.size()) desk = 0;
  const long* r = &area[desk * 4];
  if (r[2] <= 0 || r[3] <= 0) return std::nullopt;
  return DisplayRect{static_cast<std::int32_t>(r[0]), static_cast<std::int32_t>(r[1]),
                     static_cast<std::uint32_t>(r[2]), static_cast<std::uint32_t>(r[3])};
}

// The part of the display inside the work area; the whole display when they do not meet.
DisplayRect work_area_of(const DisplayInfo& di, const std::optional<DisplayRect>& area) {
  DisplayRect full{di.x, di.y, di.width, di.height};
  if (!area) return full;
  std::int64_t left = std::max<std::int64_t>(di.x, area->x);
  std::int64_t top = std::max<std::int64_t>(di.y, area->y);
  std::int64_t right = std::min<std::int64_t>(std::int64_t{di.x} + di.width, std::int64_t{area->x} + area->width);
  std::int64_t bottom = std::min<std::int64_t>(std::int64_t{di.y} + di.height, std::int64_t{area->y} + area->height);
  if (right <= left || bottom <= top) return full;
  return DisplayRect{static_cast<std::int32_t>(left), static_cast<std::int32_t>(top),
                     static_cast<std::uint32_t>(right - left), static_cast<std::uint32_t>(bottom - top)};
}

// The connection's own XCB side: the pointer, read on every tick of the cursor poll, costs one
// request and one reply this way, where Xlib reads the socket again before and after it. Where
// libX11-xcb is missing the source reads through Xlib alone.
constexpr const char* kX11XcbLibrary = "libX11-xcb.so.1";
constexpr const char* kXcbLibrary = "libxcb.so.1";
constexpr int kXcbOwnsEventQueue = 1;  // XEventQueueOwner of <X11/Xlib-xcb.h>

struct XcbApi {
  xcb_connection_t* (*connection_of)(Display*) = nullptr;
  void (*set_event_queue_owner)(Display*, int) = nullptr;
  decltype(&::xcb_query_pointer) query_pointer = nullptr;
  decltype(&::xcb_query_pointer_reply) query_pointer_reply = nullptr;
  decltype(&::xcb_poll_for_event) poll_for_event = nullptr;
  decltype(&::xcb_poll_for_queued_event) poll_for_queued_event = nullptr;
  decltype(&::xcb_connection_has_error) has_error = nullptr;
};

std::optional<XcbApi> load_xcb() {
  XcbApi api;
  auto bridge = SharedLibrary::open(kX11XcbLibrary);
  auto xcb = SharedLibrary::open(kXcbLibrary);
  if (!bridge || !xcb) return std::nullopt;
  Symbols x(*bridge);
  x("XGetXCBConnection", api.connection_of);
  x("XSetEventQueueOwner", api.set_event_queue_owner);
  Symbols c(*xcb);
  c("xcb_query_pointer", api.query_pointer);
  c("xcb_query_pointer_reply", api.query_pointer_reply);
  c("xcb_poll_for_event", api.poll_for_event);
  c("xcb_poll_for_queued_event", api.poll_for_queued_event);
  c("xcb_connection_has_error", api.has_error);
  if (x.absent() != nullptr || c.absent() != nullptr) return std::nullopt;
  return api;
}

const std::optional<XcbApi>& xcb() {
  static const std::optional<XcbApi> loaded = load_xcb();
  return loaded;
}

struct FreeReply {
  void operator()(void* p) const { std::free(p); }
};

// What the events since the last list said changed.
struct Changes {
  bool screens = false;    // RandR: the screen, its outputs or CRTCs
  bool work_area = false;  // the root window's _NET_WORKAREA or _NET_CURRENT_DESKTOP
  bool resources = false;  // the root window's RESOURCE_MANAGER (Xft.dpi)
  bool any() const { return screens || work_area || resources; }
};

class X11DisplaySource final : public DisplaySource {
 public:
  X11DisplaySource(x11::DisplayPtr display, SteadyNow now) : d_(std::move(display)), now_(std::move(now)) {
    if (!now_) now_ = [] { return std::chrono::steady_clock::now(); };
    if (!d_ || x11::connection_lost(d_.get())) return;
    Display* d = d_.get();
    // Before any event is read: from here on the events of this connection come through XCB.
    if (xcb()) {
      xcb()->set_event_queue_owner(d, kXcbOwnsEventQueue);
      c_ = xcb()->connection_of(d);
    }
    work_area_atom_ = x11::xlib().XInternAtom(d, "_NET_WORKAREA", False);
    current_desktop_atom_ = x11::xlib().XInternAtom(d, "_NET_CURRENT_DESKTOP", False);
    x11::xlib().XSelectInput(d, DefaultRootWindow(d), PropertyChangeMask);
    int error_base = 0;
    if (!x11::xlib().XRRQueryExtension(d, &randr_event_base_, &error_base)) {
      randr_event_base_ = -1;
      x11::xlib().XFlush(d);
      return;
    }
    x11::xlib().XRRSelectInput(d, DefaultRootWindow(d),
                               RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask |
                                   RRResourceChangeNotifyMask);
    x11::xlib().XFlush(d);
  }

  Result<std::vector<DisplayInfo>> displays() override {
    qv::MutexLock lock(mu_);
    return displays_locked();
  }

  std::optional<PointerState> pointer() override {
    qv::MutexLock lock(mu_);
    return pointer_locked();
  }

  Reading displays_and_pointer() override {
    qv::MutexLock lock(mu_);
    // One read of the socket serves the whole reading: the events it brings say whether the
    // list still stands, and it lets XCB notice a server that went away.
    drain(true);
    if (c_ == nullptr || lost() || list_current(now_())) {
      auto list = displays_locked(true);
      return {std::move(list), pointer_locked()};
    }
    // Asked first and left unsent: the list's first request flushes it, and its reply comes
    // in ahead of the list's own.
    const auto asked = xcb()->query_pointer(c_, static_cast<xcb_window_t>(DefaultRootWindow(d_.get())));
    auto list = displays_locked(true);
    return {std::move(list), xcb_pointer_reply(asked)};
  }

  bool reachable() override {
    qv::MutexLock lock(mu_);
    return !lost();
  }

 private:
  // Whether the list last read still stands: no change reported and not too old.
  bool list_current(std::chrono::steady_clock::time_point now) const REQUIRES(mu_) {
    return listed_ && !pending_.any() && now - listed_at_ < kDisplayListAge;
  }

  // drained: the socket was read just before, in the same locked call.
  Result<std::vector<DisplayInfo>> displays_locked(bool drained = false) REQUIRES(mu_) {
    const auto now = now_();
    if (!drained) drain();
    if (list_current(now)) return *listed_;
    auto out = list(drained);
    // A lost connection answers an empty list from then on: nothing worth keeping.
    if (!out.empty()) {
      listed_ = out;
      listed_at_ = now;
    }
    return out;
  }

  std::optional<PointerState> pointer_locked() REQUIRES(mu_) {
    if (lost()) return std::nullopt;
    Display* d = d_.get();
    if (c_ != nullptr) return xcb_pointer(DefaultRootWindow(d));
    Window root_return = None, child = None;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned int mask = 0;
    if (!x11::xlib().XQueryPointer(d, DefaultRootWindow(d), &root_return, &child, &root_x, &root_y, &win_x, &win_y,
                                   &mask))
      return std::nullopt;
    PointerState p;
    p.x = root_x;
    p.y = root_y;
    p.left = (mask & Button1Mask) != 0;
    p.middle = (mask & Button2Mask) != 0;
    p.right = (mask & Button3Mask) != 0;
    return p;
  }

  // Whether there is no connection, or its server went away.
  bool lost() const REQUIRES(mu_) {
    if (!d_ || x11::connection_lost(d_.get())) return true;
    if (c_ == nullptr || xcb()->has_error(c_) == 0) return false;
    x11::mark_connection_lost(d_.get());
    return true;
  }

  // The pointer through XCB; remembers that a reply was read.
  std::optional<PointerState> xcb_pointer(Window root) REQUIRES(mu_) {
    return xcb_pointer_reply(xcb()->query_pointer(c_, static_cast<xcb_window_t>(root)));
  }

  std::optional<PointerState> xcb_pointer_reply(xcb_query_pointer_cookie_t asked) REQUIRES(mu_) {
    xcb_generic_error_t* error = nullptr;
    std::unique_ptr<xcb_query_pointer_reply_t, FreeReply> reply(xcb()->query_pointer_reply(c_, asked, &error));
    std::free(error);
    if (!reply) return std::nullopt;
    replied_ = true;
    // As Xlib answers: nothing while the pointer is on another screen.
    if (!reply->same_screen) return std::nullopt;
    PointerState p;
    p.x = reply->root_x;
    p.y = reply->root_y;
    p.left = (reply->mask & XCB_BUTTON_MASK_1) != 0;
    p.middle = (reply->mask & XCB_BUTTON_MASK_2) != 0;
    p.right = (reply->mask & XCB_BUTTON_MASK_3) != 0;
    return p;
  }

  void note(int type, Atom property) REQUIRES(mu_) {
    if (randr_event_base_ >= 0 &&
        (type == randr_event_base_ + RRScreenChangeNotify || type == randr_event_base_ + RRNotify))
      pending_.screens = true;
    if (type != PropertyNotify) return;
    if (property == work_area_atom_ || property == current_desktop_atom_) pending_.work_area = true;
    if (property == XA_RESOURCE_MANAGER) pending_.resources = true;
  }

  // Drains the events that arrived on this connection (no round trip) into `pending_`. Right
  // after a reply, every event the server sent before it is already queued, so the socket is
  // not read again unless `read` says so.
  void drain(bool read = false) REQUIRES(mu_) {
    if (lost()) return;
    Display* d = d_.get();
    if (c_ != nullptr) {
      auto* next = replied_ && !read ? xcb()->poll_for_queued_event : xcb()->poll_for_event;
      replied_ = false;
      while (xcb_generic_event_t* event = next(c_)) {
        const int type = event->response_type & 0x7f;
        const Atom property =
            type == XCB_PROPERTY_NOTIFY ? reinterpret_cast<xcb_property_notify_event_t*>(event)->atom : None;
        note(type, property);
        std::free(event);
      }
      return;
    }
    while (x11::xlib().XPending(d) > 0) {
      XEvent event;
      x11::xlib().XNextEvent(d, &event);
      note(event.type, event.type == PropertyNotify ? event.xproperty.atom : None);
    }
  }

  // Reads the monitors from the server, and the scale and the work area when they are not
  // known yet or the root window said they changed.
  std::vector<DisplayInfo> list(bool drained) REQUIRES(mu_) {
    std::vector<DisplayInfo> out;
    // Xlib's RandR calls crash on a connection whose server went away without Xlib noticing:
    // reading the socket first lets XCB notice.
    if (c_ != nullptr && !drained) drain(true);
    if (lost()) return out;
    if (pending_.resources) scale_.reset();
    if (pending_.work_area) work_area_.reset();
    pending_ = {};
    Display* d = d_.get();
    Window root = DefaultRootWindow(d);
    if (!scale_) scale_ = desktop_scale(root_resources(d, root));
    const double scale = *scale_;
    int count = 0;
    XRRMonitorInfo* monitors = nullptr;
    int event_base = 0, error_base = 0;
    if (x11::xlib().XRRQueryExtension(d, &event_base, &error_base))
      monitors = x11::xlib().XRRGetMonitors(d, root, True, &count);
    if (x11::connection_lost(d)) {
      if (monitors) x11::xlib().XRRFreeMonitors(monitors);
      return out;
    }
    if (monitors) {
      for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        DisplayInfo di;
        if (m.name != None) di.name = atom_name(m.name);
        di.x = m.x;
        di.y = m.y;
        di.width = static_cast<std::uint32_t>(std::max(m.width, 0));
        di.height = static_cast<std::uint32_t>(std::max(m.height, 0));
        di.primary = m.primary != 0;
        di.scale_factor = scale;
        out.push_back(std::move(di));
      }
      x11::xlib().XRRFreeMonitors(monitors);
    }
    if (out.empty()) {
      // No RandR monitors: the whole screen is one display.
      int screen = DefaultScreen(d);
      DisplayInfo di;
      di.width = static_cast<std::uint32_t>(DisplayWidth(d, screen));
      di.height = static_cast<std::uint32_t>(DisplayHeight(d, screen));
      di.primary = true;
      di.scale_factor = scale;
      out.push_back(std::move(di));
    }
    if (!work_area_) work_area_ = net_work_area(d, root);
    for (auto& di : out) di.work_area = work_area_of(di, *work_area_);
    return out;
  }

  // An atom's name never changes while the server runs: asked once each.
  std::optional<std::string> atom_name(Atom atom) REQUIRES(mu_) {
    if (auto it = atom_names_.find(atom); it != atom_names_.end()) return it->second;
    char* name = x11::xlib().XGetAtomName(d_.get(), atom);
    if (!name) return std::nullopt;
    std::string out(name);
    x11::xlib().XFree(name);
    atom_names_.emplace(atom, out);
    return out;
  }

  qv::Mutex mu_;
  x11::DisplayPtr d_ GUARDED_BY(mu_);  // null without an X display
  xcb_connection_t* c_ GUARDED_BY(mu_) = nullptr;  // d_'s XCB side, null without libX11-xcb
  bool replied_ GUARDED_BY(mu_) = false;  // a reply came through c_ since the last drain
  SteadyNow now_;
  int randr_event_base_ = -1;
  Atom work_area_atom_ = None;
  Atom current_desktop_atom_ = None;
  Changes pending_ GUARDED_BY(mu_);
  std::optional<double> scale_ GUARDED_BY(mu_);
  std::optional<std::optional<DisplayRect>> work_area_ GUARDED_BY(mu_);  // none: not read yet
  std::map<Atom, std::string> atom_names_ GUARDED_BY(mu_);
  std::optional<std::vector<DisplayInfo>> listed_ GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point listed_at_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<DisplaySource> open_x11_display_source(const char* display_name, SteadyNow now) {
  return std::make_unique<X11DisplaySource>(x11::open_display(display_name), std::move(now));
}

void ScriptedDisplaySource::set_displays(std::vector<DisplayInfo> displays) {
  qv::MutexLock lock(mu_);
  displays_ = std::move(displays);
  display_error_.reset();
}

void ScriptedDisplaySource::fail_displays(std::string message) {
  qv::MutexLock lock(mu_);
  display_error_ = std::move(message);
}

void ScriptedDisplaySource::set_pointer(std::optional<PointerState> pointer) {
  qv::MutexLock lock(mu_);
  pointer_ = pointer;
}

Result<std::vector<DisplayInfo>> ScriptedDisplaySource::displays() {
  qv::MutexLock lock(mu_);
  if (display_error_) return fail(*display_error_);
  return displays_;
}

std::optional<PointerState> ScriptedDisplaySource::pointer() {
  qv::MutexLock lock(mu_);
  ++pointer_reads_;
  return pointer_;
}

void ScriptedDisplaySource::set_reachable(bool reachable) {
  qv::MutexLock lock(mu_);
  reachable_ = reachable;
}

std::uint64_t ScriptedDisplaySource::pointer_reads() const {
  qv::MutexLock lock(mu_);
  return pointer_reads_;
}

std::uint64_t ScriptedDisplaySource::joint_reads() const {
  qv::MutexLock lock(mu_);
  return joint_reads_;
}

DisplaySource::Reading ScriptedDisplaySource::displays_and_pointer() {
  qv::MutexLock lock(mu_);
  ++joint_reads_;
  if (display_error_) return {fail(*display_error_), pointer_};
  return {displays_, pointer_};
}

bool ScriptedDisplaySource::reachable() {
  qv::MutexLock lock(mu_);
  return reachable_;
}

}  // namespace qv::platform
