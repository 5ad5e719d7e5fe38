#pragma once
// Global shortcuts: key combinations that reach the program whichever window has the focus.
// On X11 each one is a passive grab (XGrabKey) on the root window, taken once for every
// combination of the Caps Lock and Num Lock states so that those locks never stop a
// shortcut. The Windows key of a shortcut text is the Super modifier here.
//
// One thread per GlobalShortcuts reads the X events and calls the handler for every press
// and release of a registered combination, on that thread; keep the handler short.
//
// Without an X display `open_global_shortcuts` still returns an object, whose registrations
// all fail; the first such failure in the process logs one line.
//
// Thread safety: every member may be called from any thread, except that the destructor
// must not run inside the handler.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "app/core/result.h"

namespace qv::platform {

struct KeyChord {
  bool ctrl = false;
  bool alt = false;
  bool shift = false;
  bool super = false;  // the Windows key
  // The key: a letter or digit ("K", "7"), "Space", "Enter", "Escape", "Tab", "Backspace",
  // "Delete", "Insert", "Home", "End", "PageUp", "PageDown", "Up", "Down", "Left", "Right",
  // "F1".."F24", or any X keysym name.
  std::string key;
};

enum class ShortcutState { pressed, released };

using ShortcutId = std::uint64_t;
using ShortcutHandler = std::function<void(ShortcutId, ShortcutState)>;

class GlobalShortcuts {
 public:
  virtual ~GlobalShortcuts() = default;
  // Grabs the combination. Fails with a sentence when the key is unknown, the combination is
  // already registered here or taken by another program, or there is no X display.
  virtual Result<ShortcutId> register_shortcut(const KeyChord& chord) = 0;
  // Releases the grab; an unknown id changes nothing.
  virtual void unregister_shortcut(ShortcutId id) = 0;
  // False without a reachable X display (every registration would fail).
  virtual bool available() const { return true; }
};

// `display_name` nullptr: $DISPLAY. The handler receives every registered shortcut's events.
std::unique_ptr<GlobalShortcuts> open_global_shortcuts(ShortcutHandler handler, const char* display_name = nullptr);

}  // namespace qv::platform
