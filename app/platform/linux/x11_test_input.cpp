/*
 * Drives an X server for tests: it fakes pointer, button and key input through XTest and writes
 * the monitors, root window properties and key mappings that other clients read. The methods share
 * one connection, opened by the constructor and closed by the destructor, and give false or an
 * empty list when it could not be opened. Those that change the server finish with `XSync`, so the
 * server has handled the requests before they return. X errors go to Xlib's error handler and
 * mostly do not show in the result.
 */
#include "app/platform/x11_test_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <cctype>
#include <cstdio>
#include <string>
#include <vector>

namespace qv::platform::testing {

struct X11TestInput::Impl {
  Display* d = nullptr;
};

X11TestInput::X11TestInput(const std::string& display_name) : impl_(std::make_unique<Impl>()) {
  // A failed open leaves null here, which `ok` reports and the other methods test first.
  impl_->d = XOpenDisplay(display_name.c_str());
}

X11TestInput::~X11TestInput() {
  if (impl_->d) XCloseDisplay(impl_->d);
}

bool X11TestInput::ok() const { return impl_->d != nullptr; }

bool X11TestInput::move_pointer(int x, int y) {
  if (!impl_->d) return false;
  // Screen -1 is the one the pointer is on. The last argument is a delay in milliseconds, and
  // `CurrentTime` is 0, so the event goes out at once.
  bool sent = XTestFakeMotionEvent(impl_->d, -1, x, y, CurrentTime) != 0;
  XSync(impl_->d, False);
  return sent;
}

bool X11TestInput::set_button(int button, bool down) {
  if (!impl_->d) return false;
  // Buttons carry X's numbers: 1 left, 2 middle, 3 right.
  bool sent = XTestFakeButtonEvent(impl_->d, static_cast<unsigned>(button), down ? True : False, CurrentTime) != 0;
  XSync(impl_->d, False);
  return sent;
}

// Looks up every key before sending the first event, so a chord with a key missing from the
// keyboard sends nothing and leaves no modifier held.
bool X11TestInput::press_chord(const KeyChord& chord) {
  Display* d = impl_->d;
  if (!d) return false;
  std::vector<KeyCode> keys;
  auto add = [&](KeySym sym) {
    KeyCode code = XKeysymToKeycode(d, sym);
    if (code != 0) keys.push_back(code);
    return code != 0;
  };
  if (chord.ctrl && !add(XK_Control_L)) return false;
  if (chord.alt && !add(XK_Alt_L)) return false;
  if (chord.shift && !add(XK_Shift_L)) return false;
  if (chord.super && !add(XK_Super_L)) return false;
  std::string name = chord.key;
  // Single letters are lowered to match the keysym names; longer names must already be spelled as
  // Xlib does, such as "Return".
  if (name.size() == 1) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  if (name == "Space") name = "space";
  if (!add(XStringToKeysym(name.c_str()))) return false;
  // Modifiers were added first, so they are down before the key. Ctrl+Shift+K goes down as
  // Control, Shift, K and comes up as K, Shift, Control.
  for (KeyCode k : keys) XTestFakeKeyEvent(d, k, True, CurrentTime);
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) XTestFakeKeyEvent(d, *it, False, CurrentTime);
  XSync(d, False);
  return true;
}

bool X11TestInput::add_monitor(const DisplayInfo& monitor) {
  Display* d = impl_->d;
  if (!d) return false;
  // Room for no outputs: the monitor is only a named area of the screen, tied to no connector.
  XRRMonitorInfo* m = XRRAllocateMonitor(d, 0);
  if (!m) return false;
  m->name = XInternAtom(d, monitor.name.value_or("virtual").c_str(), False);
  m->x = monitor.x;
  m->y = monitor.y;
  m->width = static_cast<int>(monitor.width);
  m->height = static_cast<int>(monitor.height);
  // The size in millimetres is made up at four pixels each: 1920 pixels give 480 mm, about 102
  // dpi.
  m->mwidth = static_cast<int>(monitor.width / 4);
  m->mheight = static_cast<int>(monitor.height / 4);
  m->primary = monitor.primary ? True : False;
  XRRSetMonitor(d, DefaultRootWindow(d), m);
  XFree(m);
  XSync(d, False);
  return true;
}

bool X11TestInput::turn_off_crtcs() {
  Display* d = impl_->d;
  if (!d) return false;
  XRRScreenResources* resources = XRRGetScreenResources(d, DefaultRootWindow(d));
  if (!resources) return false;
  bool done = true;
  // The call stands left of `&& done`, so a failure is remembered but the remaining CRTCs are
  // still turned off.
  for (int i = 0; i < resources->ncrtc; ++i)
    done = XRRSetCrtcConfig(d, resources, resources->crtcs[i], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr, 0) ==
               Success &&
           done;
  XRRFreeScreenResources(resources);
  XSync(d, False);
  return done;
}

bool X11TestInput::set_work_area(const DisplayRect& area) {
  Display* d = impl_->d;
  if (!d) return false;
  // Format 32 data is passed as longs whatever their size; an array of 32-bit integers would be
  // misread on 64-bit systems.
  long values[4] = {area.x, area.y, static_cast<long>(area.width), static_cast<long>(area.height)};
  XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "_NET_WORKAREA", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(values), 4);
  XSync(d, False);
  return true;
}

bool X11TestInput::set_resources(const std::string& resources) {
  Display* d = impl_->d;
  if (!d) return false;
  // Replaces the whole resource string. Xlib reads it when a display is opened, so connections
  // made earlier keep their old copy.
  XChangeProperty(d, DefaultRootWindow(d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(resources.data()), static_cast<int>(resources.size()));
  XSync(d, False);
  return true;
}

bool X11TestInput::set_text_property(unsigned long window, const std::string& property, const std::string& type,
                                     const std::string& bytes) {
  Display* d = impl_->d;
  if (!d) return false;
  // The length is passed along, so zero bytes inside `bytes` are stored too.
  XChangeProperty(d, static_cast<Window>(window), XInternAtom(d, property.c_str(), False),
                  XInternAtom(d, type.c_str(), False), 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  XSync(d, False);
  return true;
}

// Writes the two properties `query_fullscreen` reads. The window keeps its 640 by 480 size; only
// the state property says fullscreen. It is not destroyed here and goes when the connection
// closes.
bool X11TestInput::show_active_window(bool fullscreen) {
  Display* d = impl_->d;
  if (!d) return false;
  const Window root = DefaultRootWindow(d);
  const Window w = XCreateSimpleWindow(d, root, 0, 0, 640, 480, 0, 0, 0);
  XMapWindow(d, w);
  const Atom state = XInternAtom(d, "_NET_WM_STATE", False);
  unsigned long states[1] = {XInternAtom(d, "_NET_WM_STATE_FULLSCREEN", False)};
  // With `fullscreen` false the property is written with no elements, which a reader sees as an
  // empty list.
  XChangeProperty(d, w, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(states),
                  fullscreen ? 1 : 0);
  unsigned long active[1] = {w};
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(active), 1);
  XSync(d, False);
  return true;
}

std::vector<std::string> X11TestInput::keymap() {
  Display* d = impl_->d;
  std::vector<std::string> out;
  if (!d) return out;
  int low = 0, high = 0, per = 0;
  XDisplayKeycodes(d, &low, &high);
  KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
  if (!map) return out;
  for (int code = low; code <= high; ++code) {
    std::string line = std::to_string(code) + ":";
    for (int i = 0; i < per; ++i) {
      char hex[24];
      // Each keycode has `per` keysyms in a row. With `low` 8 and `per` 7, keycode 10 starts at
      // index 14.
      std::snprintf(hex, sizeof hex, " 0x%lx", map[(code - low) * per + i]);
      line += hex;
    }
    out.push_back(std::move(line));
  }
  XFree(map);
  return out;
}

bool X11TestInput::map_key(int keycode, unsigned long keysym) {
  Display* d = impl_->d;
  if (!d) return false;
  // The same symbol without and with Shift, so the modifier does not change what the key gives.
  KeySym both[2] = {keysym, keysym};
  XChangeKeyboardMapping(d, keycode, 2, both, 1);
  return XSync(d, False) != 0;
}

}  // namespace qv::platform::testing
