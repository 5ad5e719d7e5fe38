#pragma once
// Test driving of an X server: synthetic pointer and key input through XTest, and virtual
// monitors through XRandR. Linked only into tests (library qv_platform_x11_testing), so that
// tests never include X11 headers themselves.
//
// Thread safety: one object per thread.

#include <memory>
#include <string>
#include <vector>

#include "app/platform/displays.h"
#include "app/platform/global_shortcuts.h"

namespace qv::platform::testing {

class X11TestInput {
 public:
  // Connects to `display_name`; ok() is false when that fails.
  explicit X11TestInput(const std::string& display_name);
  ~X11TestInput();
  X11TestInput(const X11TestInput&) = delete;
  X11TestInput& operator=(const X11TestInput&) = delete;

  bool ok() const;
  // Each returns false when the server refused or the connection is missing.
  bool move_pointer(int x, int y);
  bool set_button(int button, bool down);  // 1 left, 2 middle, 3 right
  // Presses the chord's modifiers and key, then releases them in reverse order.
  bool press_chord(const KeyChord& chord);
  // Adds a RandR monitor (name, rectangle, primary flag).
  bool add_monitor(const DisplayInfo& monitor);
  // Turns every CRTC off through RandR, which tells the clients that selected its events.
  bool turn_off_crtcs();
  // Publishes a work area on the root window as a window manager does (`_NET_WORKAREA`).
  bool set_work_area(const DisplayRect& area);
  // Replaces the resource database on the root window as `xrdb` does (`RESOURCE_MANAGER`).
  bool set_resources(const std::string& resources);
  // Puts a new window in front the way a window manager reports it (`_NET_ACTIVE_WINDOW`),
  // with `_NET_WM_STATE_FULLSCREEN` in its state when asked.
  bool show_active_window(bool fullscreen);
  // Puts `bytes` in `property` of `window` as 8-bit items of the type named `type`, as a
  // client names itself (WM_CLASS of type COMPOUND_TEXT, say).
  bool set_text_property(unsigned long window, const std::string& property, const std::string& type,
                         const std::string& bytes);
  // The server's keyboard map, one line per keycode ("8: 0x0 0x0 ..."), the keysyms in hex;
  // empty when it cannot be read.
  std::vector<std::string> keymap();
  // Maps `keycode` to the keysym `keysym` on both of its first levels, as another program
  // changing the keymap would.
  bool map_key(int keycode, unsigned long keysym);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qv::platform::testing
