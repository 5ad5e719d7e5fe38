// The desktop's windows through the window manager's EWMH properties: the client list in
// stacking order, the active window, each client's title, class, process, state, owner and
// frame. Window types stand in for the classes the computer-use rules name: a dock is the
// taskbar, the desktop window the desktop, a utility window a tool window. A bare X server,
// with no window manager, is read as the server has it: its mapped top-level windows and its
// input focus.

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/platform/desktop.h"
#include "app/platform/linux/x11_connection.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

using namespace std::chrono_literals;
using x11::xlib;

// How long bringing a window forward waits for the window manager to make it active.
constexpr auto kActivationWait = 200ms;
constexpr auto kActivationPoll = 10ms;
// A window's title and class name are read up to this many UTF-16 units, as the window list
// has them on every system.
constexpr std::size_t kWindowTextUnits = 512;

struct DesktopApi {
  decltype(&::XGetGeometry) get_geometry = nullptr;
  decltype(&::XTranslateCoordinates) translate = nullptr;
  decltype(&::XSendEvent) send_event = nullptr;
  decltype(&::XRaiseWindow) raise = nullptr;
  decltype(&::XQueryTree) query_tree = nullptr;
  decltype(&::XGetWindowAttributes) attributes = nullptr;
  decltype(&::XGetInputFocus) get_focus = nullptr;
  decltype(&::XSetInputFocus) set_focus = nullptr;
};

Result<DesktopApi> load_desktop_api() {
  auto x = SharedLibrary::open(x11::kX11Library);
  if (!x) return fail(fmt::format("{} could not be loaded: {}", x11::kX11Library, x.error().message));
  DesktopApi api;
  Symbols need(*x);
  need("XGetGeometry", api.get_geometry);
  need("XTranslateCoordinates", api.translate);
  need("XSendEvent", api.send_event);
  need("XRaiseWindow", api.raise);
  need("XQueryTree", api.query_tree);
  need("XGetWindowAttributes", api.attributes);
  need("XGetInputFocus", api.get_focus);
  need("XSetInputFocus", api.set_focus);
  if (need.absent() != nullptr)
    return fail(fmt::format("{} could not be loaded: it has no {}", x11::kX11Library, need.absent()));
  return api;
}

const Result<DesktopApi>& desktop_api() {
  static const Result<DesktopApi> loaded = load_desktop_api();
  return loaded;
}

// The file name of the process's program without its last extension; empty when unknown.
std::string app_name_of(std::uint32_t pid) {
  if (pid == 0) return {};
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
  if (ec) return {};
  return exe.stem().string();
}

// The process's command name: the script's, where the program is its interpreter.
std::string command_of(std::uint32_t pid) {
  if (pid == 0) return {};
  std::ifstream in(fmt::format("/proc/{}/comm", pid));
  std::string name;
  std::getline(in, name);
  return name;
}

class X11Desktop final : public DesktopPlatform {
 public:
  X11Desktop(x11::DisplayPtr d, const DesktopApi& api, std::unique_ptr<DisplaySource> monitors)
      : d_(std::move(d)), api_(api), monitors_(std::move(monitors)) {}

  std::vector<DesktopWindow> list_desktop_windows() override {
    std::vector<DesktopWindow> out;
    const auto own = static_cast<std::uint32_t>(getpid());
    const bool wm = managed();
    const auto stacking = wm ? windows_of(root(), atom("_NET_CLIENT_LIST_STACKING")) : server_windows();
    // A window on another workspace is not on screen: it is left out as a cloaked one is.
    const auto current = wm ? longs(root(), atom("_NET_CURRENT_DESKTOP"), XA_CARDINAL) : std::vector<unsigned long>{};
    const auto elsewhere = [&](Window w) {
      if (current.empty()) return false;
      const auto on = longs(w, atom("_NET_WM_DESKTOP"), XA_CARDINAL);
      return !on.empty() && on.front() != 0xFFFFFFFFUL && on.front() != current.front();
    };
    for (auto it = stacking.rbegin(); it != stacking.rend(); ++it) {  // the lists are bottom first
      if (elsewhere(*it)) continue;
      DesktopWindow w = read(*it);
      if (w.process_id == own) continue;
      if (std::int64_t{w.rect.right} - w.rect.left <= 1 || std::int64_t{w.rect.bottom} - w.rect.top <= 1) continue;
      out.push_back(std::move(w));
    }
    return out;
  }

  std::optional<WindowHandle> foreground_window() override {
    if (!managed()) return input_focus();
    const auto active = windows_of(root(), atom("_NET_ACTIVE_WINDOW"));
    if (active.empty() || active.front() == None) return std::nullopt;
    return static_cast<WindowHandle>(active.front());
  }

  bool bring_window_to_front(WindowHandle window) override {
    Display* d = d_.get();
    const auto w = static_cast<Window>(window);
    if (!managed()) {
      const bool failed = x11::request_failed(d, [&] {
        api_.raise(d, w);
        api_.set_focus(d, w, RevertToPointerRoot, CurrentTime);
      });
      return !failed && foreground_window() == window;
    }
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = atom("_NET_ACTIVE_WINDOW");
    e.xclient.format = 32;
    e.xclient.data.l[0] = 2;  // from a pager: the window manager obeys without second-guessing
    e.xclient.data.l[1] = CurrentTime;
    x11::request_failed(d, [&] {
      api_.send_event(d, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
      api_.raise(d, w);
    });
    const auto until = std::chrono::steady_clock::now() + kActivationWait;
    for (;;) {
      if (foreground_window() == window && !minimized(w)) return true;
      if (std::chrono::steady_clock::now() >= until) return false;
      std::this_thread::sleep_for(kActivationPoll);
    }
  }

  Result<WindowRect> window_bounds(WindowHandle window) override {
    auto rect = bounds(static_cast<Window>(window));
    if (!rect) return Error("The window is gone.");
    return *rect;
  }

  Result<std::vector<DisplayInfo>> monitors() override { return monitors_->displays(); }

 private:
  Window root() const { return DefaultRootWindow(d_.get()); }

  // Whether an EWMH window manager runs: it names its check window on the root, and the
  // window names itself (a manager that went away leaves the root's name behind).
  bool managed() const {
    const Atom check = atom("_NET_SUPPORTING_WM_CHECK");
    const auto named = windows_of(root(), check);
    return !named.empty() && windows_of(named.front(), check) == named;
  }

  struct Tree {
    Window parent = None;
    std::vector<Window> children;  // bottom first
  };
  std::optional<Tree> tree_of(Window w) const {
    Display* d = d_.get();
    Window ignored_root = None;
    Window* children = nullptr;
    unsigned count = 0;
    Tree tree;
    bool answered = false;
    const bool failed = x11::request_failed(
        d, [&] { answered = api_.query_tree(d, w, &ignored_root, &tree.parent, &children, &count) != 0; });
    if (children != nullptr) {
      tree.children.assign(children, children + count);
      xlib().XFree(children);
    }
    if (failed || !answered) return std::nullopt;
    return tree;
  }

  // Without a window manager: the top-level windows clients mapped, bottom first; menus and
  // tooltips (override-redirect) are parts of them.
  std::vector<Window> server_windows() const {
    Display* d = d_.get();
    std::vector<Window> out;
    const auto top = tree_of(root());
    if (!top) return out;
    for (Window w : top->children) {
      XWindowAttributes a{};
      bool shown = false;
      const bool failed = x11::request_failed(d, [&] {
        shown = api_.attributes(d, w, &a) != 0 && a.map_state == IsViewable && !a.override_redirect &&
                a.c_class == InputOutput;
      });
      if (!failed && shown) out.push_back(w);
    }
    return out;
  }

  // The top-level window the server's input focus is in: the focus window's ancestor below
  // the root, or, while the focus follows the pointer, the one under the pointer.
  std::optional<WindowHandle> input_focus() const {
    Display* d = d_.get();
    Window focus = None;
    int revert = 0;
    if (x11::request_failed(d, [&] { api_.get_focus(d, &focus, &revert); })) return std::nullopt;
    if (focus == PointerRoot) {
      Window ignored_root = None, child = None;
      int rx = 0, ry = 0, wx = 0, wy = 0;
      unsigned mask = 0;
      if (x11::request_failed(d, [&] {
            (void)xlib().XQueryPointer(d, root(), &ignored_root, &child, &rx, &ry, &wx, &wy, &mask);
          }))
        return std::nullopt;
      focus = child;
    }
    for (Window w = focus; w != None && w != root();) {
      const auto tree = tree_of(w);
      if (!tree) return std::nullopt;
      if (tree->parent == root()) return static_cast<WindowHandle>(w);
      w = tree->parent;
    }
    return std::nullopt;
  }

  Atom atom(const char* name) const { return xlib().XInternAtom(d_.get(), name, False); }

  // A property as raw items; empty when absent or of another type.
  std::vector<unsigned long> longs(Window w, Atom property, Atom type) const {
    Display* d = d_.get();
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    const bool failed = x11::request_failed(d, [&] {
      if (xlib().XGetWindowProperty(d, w, property, 0, 4096, False, type, &actual, &format, &count, &after, &data) ==
              Success &&
          data != nullptr && format == 32 && actual == type) {
        const auto* items = reinterpret_cast<const unsigned long*>(data);
        out.assign(items, items + count);
      }
    });
    if (data != nullptr) xlib().XFree(data);
    if (failed) out.clear();
    return out;
  }

  std::vector<Window> windows_of(Window w, Atom property) const {
    std::vector<Window> out;
    for (unsigned long v : longs(w, property, XA_WINDOW)) out.push_back(static_cast<Window>(v));
    return out;
  }

  // A text property of whichever text type the client gave it, as UTF-8 (see text_of_type).
  std::string text(Window w, Atom property) const {
    Display* d = d_.get();
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::string bytes;
    const bool failed = x11::request_failed(d, [&] {
      if (xlib().XGetWindowProperty(d, w, property, 0, 4096, False, AnyPropertyType, &actual, &format, &count, &after,
                                    &data) == Success &&
          data != nullptr && format == 8)
        bytes.assign(reinterpret_cast<const char*>(data), count);
    });
    if (data != nullptr) xlib().XFree(data);
    if (failed || bytes.empty()) return {};
    return x11::text_of_type(d, actual, bytes, true);
  }

  bool minimized(Window w) const {
    const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
    for (unsigned long a : longs(w, atom("_NET_WM_STATE"), XA_ATOM))
      if (static_cast<Atom>(a) == hidden) return true;
    return false;
  }

  // The client's rectangle on the root window with its border, grown by the frame the window
  // manager drew.
  std::optional<WindowRect> bounds(Window w) const {
    Display* d = d_.get();
    Window ignored_root = None, child = None;
    int x = 0, y = 0, rx = 0, ry = 0;
    unsigned width = 0, height = 0, border = 0, depth = 0;
    bool ok = false;
    const bool failed = x11::request_failed(d, [&] {
      ok = api_.get_geometry(d, w, &ignored_root, &x, &y, &width, &height, &border, &depth) != 0 &&
           api_.translate(d, w, root(), 0, 0, &rx, &ry, &child) != 0;
    });
    if (failed || !ok) return std::nullopt;
    // The window's own border is outside its size (a window manager sets it to 0 on clients).
    const auto b = static_cast<std::int64_t>(border);
    WindowRect r{static_cast<std::int32_t>(rx - b), static_cast<std::int32_t>(ry - b),
                 static_cast<std::int32_t>(rx + static_cast<std::int64_t>(width) + b),
                 static_cast<std::int32_t>(ry + static_cast<std::int64_t>(height) + b)};
    const auto frame = longs(w, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL);  // left, right, top, bottom
    if (frame.size() == 4) {
      r.left -= static_cast<std::int32_t>(frame[0]);
      r.right += static_cast<std::int32_t>(frame[1]);
      r.top -= static_cast<std::int32_t>(frame[2]);
      r.bottom += static_cast<std::int32_t>(frame[3]);
    }
    return r;
  }

  DesktopWindow read(Window w) const {
    DesktopWindow out;
    out.handle = static_cast<WindowHandle>(w);
    // Every text read here reaches the model as JSON: bytes that are no UTF-8 are replaced.
    // The EWMH name first, else the ICCCM one; either may be UTF8_STRING, STRING or, from
    // older clients, COMPOUND_TEXT.
    out.title = lossy_utf8(text(w, atom("_NET_WM_NAME")));
    if (out.title.empty()) out.title = lossy_utf8(text(w, XA_WM_NAME));
    out.title = cut_utf16_units(out.title, kWindowTextUnits);
    // instance NUL class NUL
    const std::string wm_class = lossy_utf8(text(w, XA_WM_CLASS));
    const auto split = wm_class.find('\0');
    const std::string instance = wm_class.substr(0, split);
    if (split != std::string::npos)
      out.class_name = cut_utf16_units(wm_class.substr(split + 1, wm_class.find('\0', split + 1) - split - 1),
                                       kWindowTextUnits);
    const bool terminal_named = names_terminal(out.class_name) || names_terminal(instance);
    for (unsigned long type : longs(w, atom("_NET_WM_WINDOW_TYPE"), XA_ATOM)) {
      if (static_cast<Atom>(type) == atom("_NET_WM_WINDOW_TYPE_DOCK")) out.class_name = "Shell_TrayWnd";
      else if (static_cast<Atom>(type) == atom("_NET_WM_WINDOW_TYPE_DESKTOP")) out.class_name = "Progman";
      else if (static_cast<Atom>(type) == atom("_NET_WM_WINDOW_TYPE_UTILITY")) out.tool_window = true;
    }
    const auto pid = longs(w, atom("_NET_WM_PID"), XA_CARDINAL);
    if (!pid.empty()) out.process_id = static_cast<std::uint32_t>(pid.front());
    out.app_name = app_name_of(out.process_id);
    out.terminal = terminal_named || names_terminal(out.app_name) || names_terminal(command_of(out.process_id));
    // A client that names no process (many plain Xlib programs) is known by its instance name.
    if (out.app_name.empty() && split != std::string::npos) out.app_name = instance;
    const auto owner = windows_of(w, XA_WM_TRANSIENT_FOR);
    if (!owner.empty() && owner.front() != None) out.owner = static_cast<WindowHandle>(owner.front());
    out.minimized = minimized(w);
    out.rect = bounds(w).value_or(WindowRect{});
    return out;
  }

  x11::DisplayPtr d_;
  const DesktopApi& api_;
  std::unique_ptr<DisplaySource> monitors_;
};

}  // namespace

bool names_terminal(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto named = [&lower](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), lower) != names.end();
  };
  // xterm and the rxvt family, GNOME Terminal (and its server process), Konsole, Xfce's, LXDE's,
  // kitty, Alacritty, st, Tilix, Terminator, WezTerm, GNOME Console and the like.
  return named({"rxvt", "urxvt", "urxvtd", "eterm", "aterm", "konsole", "kitty", "alacritty", "tilix", "guake", "tilda",
                "sakura", "yakuake", "foot", "footclient", "st", "st-256color", "kgx", "ptyxis", "ghostty"}) ||
         lower.find("term") != std::string::npos;
}

bool names_chromium(std::string_view class_name) {
  std::string lower(class_name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // X11 windows carry the browser's WM_CLASS: "Chromium", "Google-chrome", "Google-chrome-beta",
  // "Microsoft-edge", "Brave-browser", "Vivaldi-stable", ...
  for (std::string_view family : {"chromium", "google-chrome", "microsoft-edge", "brave-browser", "vivaldi", "opera"})
    if (lower == family || lower.starts_with(std::string(family) + "-") || lower.starts_with(std::string(family) + "_"))
      return true;
  return false;
}

bool is_terminal_window(const DesktopWindow& w) { return w.terminal || names_terminal(w.class_name); }

std::optional<std::string_view> paste_keys_for(std::string_view class_name) {
  if (names_terminal(class_name)) return std::nullopt;
  return "ctrl+v";
}

std::optional<std::string_view> paste_keys_for(const DesktopWindow& w) {
  if (is_terminal_window(w)) return std::nullopt;
  return "ctrl+v";
}

Result<std::unique_ptr<DesktopPlatform>> open_x11_desktop(const char* display_name) {
  x11::DisplayPtr d = x11::open_display(display_name);
  if (!d) return Error("There is no X display to look at.");
  const auto& api = desktop_api();
  if (!api) return api.error();
  return std::unique_ptr<DesktopPlatform>(new X11Desktop(std::move(d), *api, open_x11_display_source(display_name)));
}

}  // namespace qv::platform
