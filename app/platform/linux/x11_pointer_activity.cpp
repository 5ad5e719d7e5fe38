#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xrandr.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <thread>

#include "app/platform/linux/x11_connection.h"
#include "app/platform/pointer_activity.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

// Debian's libxi6; libX11 is already loaded by the connection.
constexpr const char* kXiLibrary = "libXi.so.6";

struct XiApi {
  decltype(&::XQueryExtension) XQueryExtension = nullptr;
  decltype(&::XIQueryVersion) XIQueryVersion = nullptr;
  decltype(&::XISelectEvents) XISelectEvents = nullptr;
};

std::optional<XiApi> load_xi() {
  auto x11 = SharedLibrary::open(x11::kX11Library);
  auto xi = SharedLibrary::open(kXiLibrary);
  if (!x11 || !xi) return std::nullopt;
  XiApi api;
  Symbols x(*x11);
  x("XQueryExtension", api.XQueryExtension);
  Symbols i(*xi);
  i("XIQueryVersion", api.XIQueryVersion);
  i("XISelectEvents", api.XISelectEvents);
  if (x.absent() != nullptr || i.absent() != nullptr) return std::nullopt;
  return api;
}

const std::optional<XiApi>& xi() {
  static const std::optional<XiApi> loaded = load_xi();
  return loaded;
}

// Raw events reach a client that selected them on the root window whatever grabs other
// clients hold from XInput 2.1 on; they come before any window sees the input. `on` false
// selects none.
void select_raw_pointer_events(Display* d, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  XISetMask(bits, XI_RawMotion);
  XISetMask(bits, XI_RawButtonPress);
  XISetMask(bits, XI_RawButtonRelease);
  XIEventMask mask{XIAllMasterDevices, on ? static_cast<int>(sizeof bits) : 0, bits};
  xi()->XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
}

bool start_raw_pointer_events(Display* d, int& opcode) {
  int event_base = 0, error_base = 0;
  if (!xi()->XQueryExtension(d, "XInputExtension", &opcode, &event_base, &error_base)) return false;
  int major = 2, minor = 2;
  if (xi()->XIQueryVersion(d, &major, &minor) != Success || major < 2 || (major == 2 && minor < 1)) return false;
  return !x11::request_failed(d, [&] { select_raw_pointer_events(d, true); });
}

class X11PointerActivity final : public PointerActivityWatch {
 public:
  X11PointerActivity(x11::DisplayPtr d, int opcode, int randr_base, int stop[2], std::function<void()> on_activity,
                     std::chrono::milliseconds gap)
      : d_(std::move(d)),
        opcode_(opcode),
        randr_base_(randr_base),
        stop_{stop[0], stop[1]},
        on_activity_(std::move(on_activity)),
        gap_(gap) {
    thread_ = std::thread([this] { run(); });
  }

  ~X11PointerActivity() override {
    signal(kStop);
    thread_.join();
    for (int fd : stop_) ::close(fd);
  }

  bool live() const override { return live_.load(); }

  void pause(bool paused) override {
    // Xlib serialises this with the thread's reads (XInitThreads). The sync makes the server
    // take the new selection before this returns; the events it queued on the way are the
    // thread's to read, so it is woken.
    if (!live_.load() || x11::connection_lost(d_.get())) return;
    select_raw_pointer_events(d_.get(), !paused);
    x11::xlib().XSync(d_.get(), False);
    signal(kWake);
  }

 private:
  bool is_activity(const XEvent& e) const {
    if (e.type == GenericEvent) return e.xcookie.extension == opcode_;
    return randr_base_ >= 0 && (e.type == randr_base_ + RRScreenChangeNotify || e.type == randr_base_ + RRNotify);
  }

  // Reads what the server sent; whether any of it was activity.
  bool drain() {
    Display* d = d_.get();
    bool active = false;
    while (!x11::connection_lost(d) && x11::xlib().XPending(d) > 0) {
      XEvent e;
      x11::xlib().XNextEvent(d, &e);  // frees the last event's extension data, never claimed
      active = is_activity(e) || active;
    }
    return active;
  }

  static constexpr char kStop = 's';
  static constexpr char kWake = 'w';
  void signal(char what) { (void)!::write(stop_[1], &what, 1); }

  // Without a time-out, waits for the server to send something; with one, waits for the
  // time to pass. Either way a stop request or a failed connection ends the wait, and a
  // wake-up has the events read.
  enum class Woke { x, timeout, stop, hung_up };
  Woke wait(int timeout_ms) {
    for (;;) {
      pollfd fds[2] = {{ConnectionNumber(d_.get()), static_cast<short>(timeout_ms < 0 ? POLLIN : 0), 0},
                       {stop_[0], POLLIN, 0}};
      const int n = ::poll(fds, 2, timeout_ms);
      if (n < 0 && errno == EINTR) continue;
      if (fds[1].revents != 0) {
        char bytes[16];
        const ssize_t got = ::read(stop_[0], bytes, sizeof bytes);
        for (ssize_t i = 0; i < got; ++i)
          if (bytes[i] == kStop) return Woke::stop;
        return Woke::x;
      }
      if (fds[0].revents & (POLLHUP | POLLERR | POLLNVAL)) return Woke::hung_up;
      return n > 0 ? Woke::x : Woke::timeout;
    }
  }

  void run() {
    for (;;) {
      const bool active = drain();
      if (x11::connection_lost(d_.get())) break;
      if (active) {
        on_activity_();
        // Whatever comes meanwhile waits in the socket and counts as one.
        if (wait(static_cast<int>(gap_.count())) == Woke::stop) return;
        continue;
      }
      const Woke woke = wait(-1);
      if (woke == Woke::stop) return;
      if (woke == Woke::hung_up) break;
    }
    x11::mark_connection_lost(d_.get());
    live_.store(false);
    on_activity_();
  }

  x11::DisplayPtr d_;  // the thread reads it; `pause` only selects
  const int opcode_;
  const int randr_base_;
  const int stop_[2];
  std::function<void()> on_activity_;
  const std::chrono::milliseconds gap_;
  std::atomic<bool> live_{true};
  std::thread thread_;
};

}  // namespace

std::unique_ptr<PointerActivityWatch> watch_x11_pointer_activity(const char* display_name,
                                                                 std::function<void()> on_activity,
                                                                 std::chrono::milliseconds gap) {
  x11::DisplayPtr d = x11::open_display(display_name);
  if (!d || !xi()) return nullptr;
  int opcode = 0;
  if (!start_raw_pointer_events(d.get(), opcode) || x11::connection_lost(d.get())) return nullptr;
  int randr_base = -1, randr_error = 0;
  if (x11::xlib().XRRQueryExtension(d.get(), &randr_base, &randr_error))
    x11::xlib().XRRSelectInput(d.get(), DefaultRootWindow(d.get()),
                               RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
  else
    randr_base = -1;
  x11::xlib().XFlush(d.get());
  int stop[2];
  if (::pipe(stop) != 0) return nullptr;
  return std::make_unique<X11PointerActivity>(std::move(d), opcode, randr_base, stop, std::move(on_activity), gap);
}

}  // namespace qv::platform
