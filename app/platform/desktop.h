#pragma once
// The person's desktop as computer use sees it: the top-level windows of other programs in
// stacking order, which one has the focus, bringing one forward, window bounds and the
// monitors. Positions are pixels of the virtual desktop.
//
// `RecordingDesktop` keeps windows as records (class names, stacking order, a switch that
// refuses to give up the foreground) for what a display server cannot be made to show, and
// records what was asked of it.
//
// Thread safety: every member of both may be called from any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/platform/displays.h"

namespace qv::platform {

using WindowHandle = std::int64_t;

struct WindowRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t right = 0;
  std::int32_t bottom = 0;
  bool operator==(const WindowRect&) const = default;
};

struct DesktopWindow {
  std::string title;
  std::string class_name;
  std::string app_name;  // the executable's file name without its extension; empty when unknown
  WindowHandle handle = 0;
  WindowRect rect;
  std::optional<WindowHandle> owner;
  std::uint32_t process_id = 0;
  bool minimized = false;
  bool tool_window = false;
  // A terminal emulator's window, known by its class, its instance name or its program (a
  // terminal started under another class is still one).
  bool terminal = false;
  bool operator==(const DesktopWindow&) const = default;
};

class DesktopPlatform {
 public:
  virtual ~DesktopPlatform() = default;
  // The visible windows of other processes, topmost first; never fails (a window that
  // cannot be read is left out).
  virtual std::vector<DesktopWindow> list_desktop_windows() = 0;
  // The window that has the keyboard focus, when there is one.
  virtual std::optional<WindowHandle> foreground_window() = 0;
  // Restores and raises the window; whether it is the foreground window afterwards.
  virtual bool bring_window_to_front(WindowHandle window) = 0;
  // The window's frame rectangle now.
  virtual Result<WindowRect> window_bounds(WindowHandle window) = 0;
  // Every monitor; an empty list when there is none.
  virtual Result<std::vector<DisplayInfo>> monitors() = 0;
};

// Whether a window class, instance or program name is a terminal emulator's (XTerm, urxvt,
// gnome-terminal-server, Konsole, kitty, ...), in any letter case.
bool names_terminal(std::string_view name);

// Whether a window class is a Chromium browser's, whose accessible tree is built only after
// the first questions: Chromium, Google Chrome, Microsoft Edge, Brave, Vivaldi, Opera and
// their channels, in any letter case.
bool names_chromium(std::string_view class_name);

// Whether keys sent to `w` reach a program through a terminal: its `terminal` flag, or its
// class name for a window read without one.
bool is_terminal_window(const DesktopWindow& w);

// The key combination that pastes the clipboard into a window of this class (`class_name`
// of `DesktopWindow`), or none when text is to be typed into it. Terminals get none: a paste
// combination a terminal does not bind reaches the program it runs as a control byte
// (ctrl+v and ctrl+shift+v alike are ^V), and which one a terminal binds its class never says.
std::optional<std::string_view> paste_keys_for(std::string_view class_name);
// The same for a listed window, a terminal known by any of its names included.
std::optional<std::string_view> paste_keys_for(const DesktopWindow& w);

// The desktop of `display_name` (nullptr: $DISPLAY) as its EWMH window manager reports it;
// without a window manager, the server's mapped top-level windows and its input focus, and a
// window is brought forward by raising it and giving it the focus. Fails without a display.
Result<std::unique_ptr<DesktopPlatform>> open_x11_desktop(const char* display_name = nullptr);

class RecordingDesktop final : public DesktopPlatform {
 public:
  // Topmost first.
  void set_windows(std::vector<DesktopWindow> windows);
  void set_foreground(std::optional<WindowHandle> window);
  void set_monitors(std::vector<DisplayInfo> monitors);
  void fail_monitors(std::string message);
  // While set, bringing a window forward raises it but the focus stays where it was.
  void refuse_foreground(bool refuse);
  // Bounds that differ from the listed rectangle (a window that moved), or a failure.
  void set_bounds(WindowHandle window, Result<WindowRect> bounds);
  // The windows brought forward, in order.
  std::vector<WindowHandle> brought() const;

  std::vector<DesktopWindow> list_desktop_windows() override;
  std::optional<WindowHandle> foreground_window() override;
  bool bring_window_to_front(WindowHandle window) override;
  Result<WindowRect> window_bounds(WindowHandle window) override;
  Result<std::vector<DisplayInfo>> monitors() override;

 private:
  mutable Mutex mu_;
  std::vector<DesktopWindow> windows_ GUARDED_BY(mu_);
  std::optional<WindowHandle> foreground_ GUARDED_BY(mu_);
  std::vector<DisplayInfo> monitors_ GUARDED_BY(mu_);
  std::optional<std::string> monitor_error_ GUARDED_BY(mu_);
  bool refuse_foreground_ GUARDED_BY(mu_) = false;
  std::vector<std::pair<WindowHandle, Result<WindowRect>>> bounds_ GUARDED_BY(mu_);
  std::vector<WindowHandle> brought_ GUARDED_BY(mu_);
};

}  // namespace qv::platform
