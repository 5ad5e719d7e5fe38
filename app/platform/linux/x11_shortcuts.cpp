/*
 * Grabs key chords on the root window of an X display and reports their presses and releases to a
 * handler, called from a thread of its own. Registering turns a chord into a keycode and modifier
 * mask, grabs it and enters it in a table; the thread matches incoming key events against that
 * table. `mu_` guards the table and the event reading, and is released before the handler runs. A
 * pipe ends the thread's wait, either to stop it or to have it look at events Xlib has already
 * queued.
 */
#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/core/mutex.h"
#include "app/platform/global_shortcuts.h"
#include "app/platform/linux/x11_connection.h"

namespace qv::platform {

namespace {

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  // `tolower` is undefined for negative values, which a plain char can hold for bytes above 127.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The keysym name Xlib knows for one of our key names.
std::string keysym_name(const std::string& key) {
  // Keysym names are case-sensitive, and "K" and "k" sit on the same key; Shift is carried by the
  // chord, not by the letter.
  if (key.size() == 1) return lower_ascii(key);
  static const std::map<std::string, std::string> names = {
      {"space", "space"},         {"enter", "Return"},  {"return", "Return"}, {"escape", "Escape"},
      {"esc", "Escape"},          {"tab", "Tab"},       {"backspace", "BackSpace"}, {"delete", "Delete"},
      {"insert", "Insert"},       {"home", "Home"},     {"end", "End"},       {"pageup", "Prior"},
      {"pagedown", "Next"},       {"up", "Up"},         {"down", "Down"},     {"left", "Left"},
      {"right", "Right"},
  };
  auto it = names.find(lower_ascii(key));
  if (it != names.end()) return it->second;
  std::string lower = lower_ascii(key);
  // Function keys in either case: "f5" and "F5" both give "F5".
  if (lower.size() >= 2 && lower[0] == 'f' && std::isdigit(static_cast<unsigned char>(lower[1])))
    return "F" + lower.substr(1);
  return key;
}

// The modifier bit that a key (Super_L, Num_Lock, ...) sits on, or `fallback`.
unsigned modifier_of(Display* d, KeySym sym, unsigned fallback) {
  KeyCode code = x11::xlib().XKeysymToKeycode(d, sym);
  XModifierKeymap* map = x11::xlib().XGetModifierMapping(d);
  // Unused slots of the modifier map hold 0, so a key without a keycode must leave here or it
  // would match one of them.
  if (!map || code == 0) {
    if (map) x11::xlib().XFreeModifiermap(map);
    return fallback;
  }
  unsigned found = fallback;
  // The map is eight rows of `max_keypermod` keycodes, one row per modifier bit. With four per
  // row, a key in slot 17 is in row 4 and gives 1 << 4, which is `Mod2Mask`.
  for (int mod = 0; mod < 8; ++mod)
    for (int k = 0; k < map->max_keypermod; ++k)
      if (map->modifiermap[mod * map->max_keypermod + k] == code) found = 1u << mod;
  x11::xlib().XFreeModifiermap(map);
  return found;
}

// `mods` holds the chord's own modifiers without the lock bits. `down` is set from the reported
// press to its release.
struct Grab {
  KeyCode code = 0;
  unsigned mods = 0;
  bool down = false;
};

class X11Shortcuts final : public GlobalShortcuts {
 public:
  // Without a display or a pipe no thread starts; the object still exists, but `available` is
  // false and registering fails.
  X11Shortcuts(ShortcutHandler handler, x11::DisplayPtr d) : handler_(std::move(handler)), d_(std::move(d)) {
    if (!d_) return;
    Display* dpy = d_.get();
    alt_ = modifier_of(dpy, XK_Alt_L, Mod1Mask);
    super_ = modifier_of(dpy, XK_Super_L, Mod4Mask);
    num_lock_ = modifier_of(dpy, XK_Num_Lock, Mod2Mask);
    // Held keys repeat as presses only, so a held shortcut is one press and one release.
    // Grabbed keys reach this connection without selecting key events on the root window,
    // and selecting none keeps plain typing on the desktop out of it.
    x11::xlib().XkbSetDetectableAutoRepeat(dpy, True, nullptr);
    x11::xlib().XFlush(dpy);
    if (::pipe(wake_) != 0) {
      wake_[0] = wake_[1] = -1;
      return;
    }
    // Started last, as `run` reads the modifier masks and the pipe without a lock.
    thread_ = std::thread([this] { run(); });
  }

  ~X11Shortcuts() override {
    if (thread_.joinable()) {
      // Set before the wake-up, so the thread finds it when `poll` returns. The join has to come
      // before the pipe is closed and the display goes.
      stop_ = true;
      wake();
      thread_.join();
    }
    if (d_ && !x11::connection_lost(d_.get())) {
      qv::MutexLock lock(mu_);
      for (auto& [id, g] : grabs_) ungrab(g);
      x11::xlib().XSync(d_.get(), False);
    }
    for (int fd : wake_)
      if (fd >= 0) ::close(fd);
  }

  bool available() const override { return d_ && thread_.joinable() && !x11::connection_lost(d_.get()); }

  Result<ShortcutId> register_shortcut(const KeyChord& chord) override {
    if (!d_ || !thread_.joinable() || x11::connection_lost(d_.get())) return fail("Global shortcuts need an X display, and none is available.");
    Display* dpy = d_.get();
    qv::MutexLock lock(mu_);
    KeySym sym = x11::xlib().XStringToKeysym(keysym_name(chord.key).c_str());
    // Two ways to get 0: Xlib does not know the name, or no key on this keyboard carries the
    // symbol.
    KeyCode code = sym == NoSymbol ? 0 : x11::xlib().XKeysymToKeycode(dpy, sym);
    if (code == 0) return fail(fmt::format("The key \"{}\" is not on this keyboard.", chord.key));
    unsigned mods = (chord.ctrl ? ControlMask : 0u) | (chord.alt ? alt_ : 0u) | (chord.shift ? ShiftMask : 0u) |
                    (chord.super ? super_ : 0u);
    // Checked here because the server lets one client grab the same key twice without an error.
    for (auto& [id, g] : grabs_)
      if (g.code == code && g.mods == mods) return fail("This shortcut is already registered.");
    Grab g{code, mods};
    // A grab held by another client comes back as an X error, which only shows once the server has
    // answered.
    bool refused = x11::request_failed(dpy, [&] {
      for (unsigned locks : lock_variants())
        x11::xlib().XGrabKey(dpy, code, mods | locks, DefaultRootWindow(dpy), False, GrabModeAsync, GrabModeAsync);
    });
    if (x11::connection_lost(dpy)) return fail("Global shortcuts need an X display, and none is available.");
    if (refused) {
      // Some of the four lock variants may have been granted before one was refused, so all of
      // them are released.
      ungrab(g);
      x11::xlib().XSync(dpy, False);
      return fail("Another program already uses this shortcut.");
    }
    ShortcutId id = ++last_id_;
    grabs_[id] = g;
    wake();  // the sync may have queued events the reader has not seen
    return id;
  }

  // An unknown id is ignored. Removing a shortcut while its key is held means no release is
  // reported for it.
  void unregister_shortcut(ShortcutId id) override {
    if (!d_) return;
    qv::MutexLock lock(mu_);
    auto it = grabs_.find(id);
    if (it == grabs_.end()) return;
    if (x11::connection_lost(d_.get())) {
      grabs_.erase(it);
      return;
    }
    ungrab(it->second);
    grabs_.erase(it);
    x11::xlib().XFlush(d_.get());
  }

 private:
  // A grab matches the modifier state exactly, so Caps Lock or Num Lock would hide the chord. For
  // Ctrl (4), with Num Lock on `Mod2Mask` (16), the grabbed masks are 4, 6, 20 and 22.
  std::vector<unsigned> lock_variants() const { return {0u, LockMask, num_lock_, LockMask | num_lock_}; }

  void ungrab(const Grab& g) REQUIRES(mu_) {
    for (unsigned locks : lock_variants())
      x11::xlib().XUngrabKey(d_.get(), g.code, g.mods | locks, DefaultRootWindow(d_.get()));
  }

  // The shortcut a key event presses or releases, if any. A key held down belongs to its
  // shortcut until it comes up, whatever the modifiers do meanwhile: Ctrl or Shift let go
  // before the letter leaves the state without them, and the letter's own release still ends
  // the press. Presses of a key already down are its auto-repeat.
  std::optional<std::pair<ShortcutId, ShortcutState>> take_key(bool press, unsigned code, unsigned mods)
      REQUIRES(mu_) {
    // Looks at the keycode alone. While Ctrl+K is down, a further press of K with Shift added is
    // swallowed even if that chord is registered too.
    for (auto& [id, g] : grabs_)
      if (g.code == code && g.down) {
        if (press) return std::nullopt;
        g.down = false;
        return std::pair{id, ShortcutState::released};
      }
    if (!press) return std::nullopt;
    for (auto& [id, g] : grabs_)
      if (g.code == code && g.mods == mods) {
        g.down = true;
        return std::pair{id, ShortcutState::pressed};
      }
    return std::nullopt;
  }

  void wake() {
    char byte = 1;
    // The byte's value means nothing; its arrival alone ends the `poll`.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &byte, 1);
  }

  void run() {
    Display* dpy = d_.get();
    const unsigned relevant = ControlMask | ShiftMask | alt_ | super_;
    while (!stop_) {
      std::vector<std::pair<ShortcutId, ShortcutState>> fired;
      {
        // Covers reading and matching together, so no shortcut is added or removed halfway through
        // a batch.
        qv::MutexLock lock(mu_);
        // `XNextEvent` blocks on an empty queue, which would keep `mu_` locked; it is called only
        // when an event is pending.
        while (!x11::connection_lost(dpy) && x11::xlib().XPending(dpy) > 0) {
          XEvent e;
          x11::xlib().XNextEvent(dpy, &e);
          if (e.type != KeyPress && e.type != KeyRelease) continue;
          // Masking drops the lock bits again: Ctrl with Num Lock arrives as 20 and is compared as
          // 4.
          if (auto hit = take_key(e.type == KeyPress, e.xkey.keycode, e.xkey.state & relevant)) fired.push_back(*hit);
        }
      }
      // Runs without `mu_`, so a handler may register or unregister shortcuts itself.
      for (auto& [id, state] : fired)
        if (handler_) handler_(id, state);
      if (x11::connection_lost(dpy)) return;
      // Reached only after the queue was drained: `poll` sees the socket, not the events Xlib has
      // already read from it.
      pollfd fds[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & (POLLHUP | POLLERR)) return;  // the server went away
      // One read takes up to 64 wake-ups together; bytes left over just cause another pass.
      if (fds[1].revents & POLLIN) {
        char buf[64];
        (void)!::read(wake_[0], buf, sizeof buf);
      }
    }
  }

  ShortcutHandler handler_;
  qv::Mutex mu_;
  x11::DisplayPtr d_;                     // Xlib calls under mu_
  std::map<ShortcutId, Grab> grabs_ GUARDED_BY(mu_);
  ShortcutId last_id_ GUARDED_BY(mu_) = 0;
  unsigned alt_ = Mod1Mask, super_ = Mod4Mask, num_lock_ = Mod2Mask;
  int wake_[2] = {-1, -1};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace

// Never null; when the display cannot be opened, the result reports itself as not available.
std::unique_ptr<GlobalShortcuts> open_global_shortcuts(ShortcutHandler handler, const char* display_name) {
  return std::make_unique<X11Shortcuts>(std::move(handler), x11::open_display(display_name));
}

}  // namespace qv::platform
