// The CLIPBOARD selection of X11. X keeps no clipboard data: the owner answers each request,
// so a thread of its own owns the selection on its own connection and serves UTF8_STRING
// (and the older text targets) with `x-kde-passwordManagerHint` = "secret" beside it. What
// the clipboard holds is read on a second connection, asking the owner for its TARGETS.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "app/core/mutex.h"
#include "app/platform/clipboard.h"
#include "app/platform/linux/x11_connection.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

using namespace std::chrono_literals;

// Larger texts would need the incremental transfer; the caller types instead.
constexpr std::size_t kMostText = 200000;
constexpr auto kReadDeadline = 1000ms;

struct ClipboardApi {
  decltype(&::XCreateSimpleWindow) create_window = nullptr;
  decltype(&::XDestroyWindow) destroy_window = nullptr;
  decltype(&::XSetSelectionOwner) set_owner = nullptr;
  decltype(&::XGetSelectionOwner) get_owner = nullptr;
  decltype(&::XConvertSelection) convert = nullptr;
  decltype(&::XChangeProperty) change_property = nullptr;
  decltype(&::XDeleteProperty) delete_property = nullptr;
  decltype(&::XSendEvent) send_event = nullptr;
  decltype(&::XConnectionNumber) connection_number = nullptr;
};

Result<ClipboardApi> load_clipboard_api() {
  auto x = SharedLibrary::open(x11::kX11Library);
  if (!x) return fail(fmt::format("{} could not be loaded: {}", x11::kX11Library, x.error().message));
  ClipboardApi api;
  const bool all = x->resolve("XCreateSimpleWindow", api.create_window) && x->resolve("XDestroyWindow", api.destroy_window) &&
                   x->resolve("XSetSelectionOwner", api.set_owner) && x->resolve("XGetSelectionOwner", api.get_owner) &&
                   x->resolve("XConvertSelection", api.convert) && x->resolve("XChangeProperty", api.change_property) &&
                   x->resolve("XDeleteProperty", api.delete_property) && x->resolve("XSendEvent", api.send_event) &&
                   x->resolve("XConnectionNumber", api.connection_number);
  if (!all) return fail(fmt::format("{} could not be loaded: it lacks the selection functions", x11::kX11Library));
  return api;
}

const Result<ClipboardApi>& clipboard_api() {
  static const Result<ClipboardApi> loaded = load_clipboard_api();
  return loaded;
}

struct Atoms {
  Atom clipboard, targets, utf8, text, plain, plain_utf8, hint, property, timestamp, multiple, save_targets, incr,
      compound;
};

Atoms intern(Display* d) {
  auto a = [d](const char* name) { return x11::xlib().XInternAtom(d, name, False); };
  return {a("CLIPBOARD"),  a("TARGETS"),         a("UTF8_STRING"), a("TEXT"),         a("text/plain"),
          a("text/plain;charset=utf-8"), a("x-kde-passwordManagerHint"), a("QV_CLIPBOARD"), a("TIMESTAMP"),
          a("MULTIPLE"),   a("SAVE_TARGETS"),    a("INCR"),        a("COMPOUND_TEXT")};
}

// One connection with a window of its own that never maps.
struct Connection {
  x11::DisplayPtr display;
  Window window = 0;
  Atoms atoms{};
};

Result<Connection> connect(const char* name, const ClipboardApi& api) {
  Connection c;
  c.display = x11::open_display(name);
  if (!c.display) return Error("There is no X display for the clipboard.");
  Display* d = c.display.get();
  c.window = api.create_window(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  c.atoms = intern(d);
  return c;
}

// Waits for an event of `type` on `d` until `deadline`.
bool next_event(Display* d, const ClipboardApi& api, int type, XEvent& out, std::chrono::steady_clock::time_point deadline) {
  const auto& x = x11::xlib();
  for (;;) {
    while (x.XPending(d) > 0) {
      x.XNextEvent(d, &out);
      if (out.type == type) return true;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    pollfd p{api.connection_number(d), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
  }
}

class X11Clipboard final : public Clipboard {
 public:
  X11Clipboard(Connection owner, Connection reader, const ClipboardApi& api, int wake_read, int wake_write)
      : owner_(std::move(owner)), reader_(std::move(reader)), api_(api), wake_read_(wake_read), wake_write_(wake_write) {
    thread_ = std::thread([this] { serve(); });
  }

  ~X11Clipboard() override {
    stop_ = true;
    wake();
    thread_.join();
    ::close(wake_read_);
    ::close(wake_write_);
  }

  Result<ClipboardContents> contents() override {
    MutexLock lock(reader_mu_);
    Display* d = reader_.display.get();
    const auto& x = x11::xlib();
    const Atoms& a = reader_.atoms;
    const Window holder = api_.get_owner(d, a.clipboard);
    ClipboardContents out;
    if (holder == None) return out;
    if (holder == owner_.window) {
      // Ours: asking our own thread over the server would give the same answer, slower.
      MutexLock served(served_mu_);
      if (served_) out = {false, false, *served_};
      return out;
    }
    out.empty = false;
    auto targets = read_property(a.targets);
    if (!targets) return targets.error();
    bool text = false;
    // The text target asked for: UTF-8 where the owner offers it or names no targets, else
    // what an older owner offers instead.
    Atom wanted = a.utf8;
    if (targets->first == XA_ATOM) {
      const std::set<Atom> meta{a.targets, a.timestamp, a.multiple, a.save_targets, a.hint};
      const std::set<Atom> texts{a.utf8, XA_STRING, a.text, a.plain, a.plain_utf8, a.compound};
      const auto* atoms = reinterpret_cast<const long*>(targets->second.data());
      const std::size_t n = targets->second.size() / sizeof(long);
      std::set<Atom> offered;
      for (std::size_t i = 0; i < n; ++i) {
        const Atom t = static_cast<Atom>(atoms[i]);
        offered.insert(t);
        if (texts.contains(t)) text = true;
        else if (!meta.contains(t)) out.other_formats = true;
      }
      if (!offered.contains(a.utf8)) {
        if (offered.contains(a.compound)) wanted = a.compound;
        else if (offered.contains(XA_STRING)) wanted = XA_STRING;
      }
      if (n == 0) out.empty = true;
    } else {
      text = true;  // an owner without TARGETS may still give text
    }
    if (!text) return out;
    auto given = read_property(wanted);
    if (given && (given->first == a.utf8 || given->first == XA_STRING || given->first == a.compound)) {
      const std::string_view bytes(reinterpret_cast<const char*>(given->second.data()), given->second.size());
      const std::string read = x11::text_of_type(d, given->first, bytes, false);
      // A text Xlib could not convert is not text this clipboard can give back.
      if (!read.empty() || bytes.empty()) out.text = read;
    }
    (void)x;
    return out;
  }

  bool set_text(const std::optional<std::string>& text) override {
    if (text && text->size() > kMostText) return false;
    return on_owner_thread([this, text] {
      Display* d = owner_.display.get();
      const auto& x = x11::xlib();
      {
        MutexLock served(served_mu_);
        served_ = text;
        taken_ = false;
      }
      if (!text) {
        api_.set_owner(d, owner_.atoms.clipboard, None, CurrentTime);
        x.XSync(d, False);
        return api_.get_owner(d, owner_.atoms.clipboard) == None;
      }
      api_.set_owner(d, owner_.atoms.clipboard, owner_.window, CurrentTime);
      x.XSync(d, False);
      return api_.get_owner(d, owner_.atoms.clipboard) == owner_.window;
    });
  }

  bool wait_taken(std::chrono::milliseconds limit) override {
    MutexLock served(served_mu_);
    return taken_cv_.wait_for(served_mu_, limit, [&]() REQUIRES(served_mu_) { return taken_ || !served_; });
  }

 private:
  // The reply's type and bytes (32-bit items as longs, as Xlib hands them out); a failure
  // when the owner does not answer in time.
  Result<std::pair<Atom, std::vector<unsigned char>>> read_property(Atom target) REQUIRES(reader_mu_) {
    Display* d = reader_.display.get();
    const auto& x = x11::xlib();
    const Atoms& a = reader_.atoms;
    api_.delete_property(d, reader_.window, a.property);
    api_.convert(d, a.clipboard, target, a.property, reader_.window, CurrentTime);
    x.XFlush(d);
    XEvent e;
    const auto deadline = std::chrono::steady_clock::now() + kReadDeadline;
    for (;;) {
      if (!next_event(d, api_, SelectionNotify, e, deadline)) return Error("The clipboard's owner did not answer.");
      if (e.xselection.requestor == reader_.window && e.xselection.target == target) break;
    }
    std::pair<Atom, std::vector<unsigned char>> out{None, {}};
    if (e.xselection.property == None) return out;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (x.XGetWindowProperty(d, reader_.window, a.property, 0, static_cast<long>(kMostText), True, AnyPropertyType,
                             &type, &format, &items, &after, &data) != Success)
      return out;
    out.first = type == a.incr ? None : type;
    if (data != nullptr && type != a.incr) {
      const std::size_t unit = format == 32 ? sizeof(long) : static_cast<std::size_t>(format / 8);
      out.second.assign(data, data + items * unit);
    }
    if (data != nullptr) x.XFree(data);
    return out;
  }

  bool on_owner_thread(std::function<bool()> job) {
    auto task = std::make_shared<std::packaged_task<bool()>>(std::move(job));
    auto answer = task->get_future();
    {
      MutexLock lock(jobs_mu_);
      jobs_.push_back([task] { (*task)(); });
    }
    wake();
    return answer.get();
  }

  void wake() {
    const char byte = 1;
    (void)!::write(wake_write_, &byte, 1);
  }

  void serve() {
    Display* d = owner_.display.get();
    const auto& x = x11::xlib();
    while (!stop_) {
      for (;;) {
        std::function<void()> job;
        {
          MutexLock lock(jobs_mu_);
          if (jobs_.empty()) break;
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
      while (x.XPending(d) > 0) {
        XEvent e;
        x.XNextEvent(d, &e);
        if (e.type == SelectionRequest) answer(e.xselectionrequest);
        if (e.type == SelectionClear) {
          MutexLock served(served_mu_);
          served_.reset();
          taken_cv_.notify_all();
        }
      }
      pollfd p[2] = {{api_.connection_number(d), POLLIN, 0}, {wake_read_, POLLIN, 0}};
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      if (p[1].revents & POLLIN) {
        char drain[64];
        (void)!::read(wake_read_, drain, sizeof drain);
      }
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    Display* d = owner_.display.get();
    const Atoms& a = owner_.atoms;
    // An old requestor names no property: the target is the property then.
    const Atom property = r.property == None ? r.target : r.property;
    std::optional<std::string> text;
    {
      MutexLock served(served_mu_);
      text = served_;
    }
    bool given = false;
    if (text && r.selection == a.clipboard) {
      if (r.target == a.targets) {
        const long list[] = {static_cast<long>(a.targets),    static_cast<long>(a.utf8),
                             static_cast<long>(XA_STRING),    static_cast<long>(a.compound),
                             static_cast<long>(a.plain_utf8), static_cast<long>(a.hint)};
        api_.change_property(d, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*>(list), 6);
        given = true;
      } else if (r.target == a.utf8 || r.target == XA_STRING || r.target == a.plain_utf8 || r.target == a.text ||
                 r.target == a.compound) {
        // Older programs ask for COMPOUND_TEXT, which holds what Latin-1 cannot.
        const Atom type = r.target == XA_STRING || r.target == a.compound ? r.target : a.utf8;
        const std::string bytes = type == XA_STRING    ? x11::to_string_type(*text)
                                  : type == a.compound ? x11::to_compound_text(d, *text)
                                                       : *text;
        api_.change_property(d, r.requestor, property, type, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
        given = true;
        MutexLock served(served_mu_);
        if (served_ == text) {
          taken_ = true;
          taken_cv_.notify_all();
        }
      } else if (r.target == a.hint) {
        static constexpr char kSecret[] = "secret";
        api_.change_property(d, r.requestor, property, a.utf8, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*>(kSecret), 6);
        given = true;
      }
    }
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = d;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.property = given ? property : None;
    reply.xselection.time = r.time;
    (void)x11::request_failed(d, [&] { api_.send_event(d, r.requestor, False, NoEventMask, &reply); });
  }

  Connection owner_;
  Mutex reader_mu_;
  Connection reader_ GUARDED_BY(reader_mu_);
  const ClipboardApi& api_;
  int wake_read_;
  int wake_write_;
  std::atomic<bool> stop_{false};
  Mutex jobs_mu_;
  std::deque<std::function<void()>> jobs_ GUARDED_BY(jobs_mu_);
  Mutex served_mu_;
  std::optional<std::string> served_ GUARDED_BY(served_mu_);
  bool taken_ GUARDED_BY(served_mu_) = false;  // a program read `served_` as text
  CondVar taken_cv_;
  std::thread thread_;
};

}  // namespace

Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const char* display_name) {
  auto probe = x11::open_display(display_name);
  if (!probe) return Error("There is no X display for the clipboard.");
  probe.reset();
  const auto& api = clipboard_api();
  if (!api) return api.error();
  auto owner = connect(display_name, *api);
  if (!owner) return owner.error();
  auto reader = connect(display_name, *api);
  if (!reader) return reader.error();
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK) != 0) return Error("The clipboard's thread could not be started.");
  return std::unique_ptr<Clipboard>(
      std::make_unique<X11Clipboard>(std::move(*owner), std::move(*reader), *api, pipe_fds[0], pipe_fds[1]));
}

}  // namespace qv::platform
