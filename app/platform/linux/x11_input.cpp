// Synthetic input through XTest. libXtst is loaded with the first simulator, never linked;
// Xlib comes from the shared connection table.

#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "app/core/files.h"
#include "app/core/log.h"
#include "app/core/mutex.h"
#include "app/platform/desktop_input.h"
#include "app/platform/linux/x11_connection.h"
#include "app/platform/shared_library.h"

namespace qv::platform {

namespace {

using x11::xlib;

inline constexpr const char* kXtstLibrary = "libXtst.so.6";
inline constexpr std::chrono::milliseconds kAfterRemap{30};
inline constexpr std::chrono::milliseconds kFirstRemap{100};
// How long a borrowed keycode keeps its character after the last key typed through it: the
// receiving program reads the keysym when it handles the event, a little later on a busy
// machine, and reads none once the row is empty again.
inline constexpr std::chrono::milliseconds kBeforeGiveBack{400};

struct XtstApi {
  decltype(&::XTestQueryExtension) query = nullptr;
  decltype(&::XTestFakeKeyEvent) key = nullptr;
  decltype(&::XTestFakeButtonEvent) button = nullptr;
  decltype(&::XTestFakeMotionEvent) motion = nullptr;
  // Xlib functions the shared table does not carry: the keyboard map, for the spare keycodes.
  decltype(&::XGetKeyboardMapping) get_mapping = nullptr;
  decltype(&::XChangeKeyboardMapping) change_mapping = nullptr;
  decltype(&::XDisplayKeycodes) keycodes = nullptr;
  decltype(&::XDisplayString) display_string = nullptr;
};

Result<XtstApi> load_xtst() {
  XtstApi api;
  auto tst = SharedLibrary::open(kXtstLibrary);
  if (!tst) return fail(fmt::format("{} could not be loaded: {}", kXtstLibrary, tst.error().message));
  Symbols need(*tst);
  need("XTestQueryExtension", api.query);
  need("XTestFakeKeyEvent", api.key);
  need("XTestFakeButtonEvent", api.button);
  need("XTestFakeMotionEvent", api.motion);
  if (need.absent() != nullptr) return fail(fmt::format("{} could not be loaded: it has no {}", kXtstLibrary, need.absent()));
  auto x = SharedLibrary::open(x11::kX11Library);
  if (!x) return fail(fmt::format("{} could not be loaded: {}", x11::kX11Library, x.error().message));
  Symbols more(*x);
  more("XGetKeyboardMapping", api.get_mapping);
  more("XChangeKeyboardMapping", api.change_mapping);
  more("XDisplayKeycodes", api.keycodes);
  more("XDisplayString", api.display_string);
  if (more.absent() != nullptr)
    return fail(fmt::format("{} could not be loaded: it has no {}", x11::kX11Library, more.absent()));
  return api;
}

const Result<XtstApi>& xtst() {
  static const Result<XtstApi> loaded = load_xtst();
  return loaded;
}

KeySym named_keysym(NamedKey k) {
  switch (k) {
    case NamedKey::control: return XK_Control_L;
    case NamedKey::alt: return XK_Alt_L;
    case NamedKey::windows: return XK_Super_L;
    case NamedKey::shift: return XK_Shift_L;
    case NamedKey::enter: return XK_Return;
    case NamedKey::escape: return XK_Escape;
    case NamedKey::tab: return XK_Tab;
    case NamedKey::space: return XK_space;
    case NamedKey::backspace: return XK_BackSpace;
    case NamedKey::del: return XK_Delete;
    case NamedKey::insert: return XK_Insert;
    case NamedKey::home: return XK_Home;
    case NamedKey::end: return XK_End;
    case NamedKey::page_up: return XK_Prior;
    case NamedKey::page_down: return XK_Next;
    case NamedKey::up: return XK_Up;
    case NamedKey::down: return XK_Down;
    case NamedKey::left: return XK_Left;
    case NamedKey::right: return XK_Right;
    case NamedKey::caps_lock: return XK_Caps_Lock;
    default: break;
  }
  return XK_F1 + (static_cast<int>(k) - static_cast<int>(NamedKey::f1));
}

// Latin-1 characters are their own keysyms; every other one has the Unicode keysym.
KeySym char_keysym(char32_t c) {
  if ((c >= 0x20 && c <= 0x7e) || (c >= 0xa0 && c <= 0xff)) return static_cast<KeySym>(c);
  return static_cast<KeySym>(0x01000000 | c);
}

// A keycode that had no keysym when the pool was made, lent out to one character at a time.
struct SpareKey {
  KeyCode code = 0;
  KeySym sym = NoSymbol;      // the character it is lent to; NoSymbol while it is given back
  KeySym lending = NoSymbol;  // the character the server's map is being changed to, meanwhile
  std::uint64_t used = 0;  // when it was last typed through, in the pool's own count
  int holders = 0;         // live simulators that typed through it
};

struct SparePool {
  std::vector<SpareKey> keys;
  std::uint64_t clock = 0;
};

// Per X display: the keymap belongs to the server, shared by every simulator on it. Each
// simulator gives back the keys it borrowed when it goes away; what a simulator alive at exit
// still holds is given back then.
Mutex spare_mu;
std::map<std::string, SparePool> spare_pools GUARDED_BY(spare_mu);

// A row the record says this program put a character in.
struct LentRow {
  std::string display;
  KeyCode code = 0;
  KeySym sym = NoSymbol;
};

// The record of what the pools lend, one "{display}\t{keycode}\t{keysym in hex}" line per
// row, kept up to date before the server's map changes, so that a run that is killed leaves
// behind what it still held.
struct LentRecord {
  std::optional<std::filesystem::path> path;  // none until the program names the file
  // What the file held at the start for displays that could not be reached then: kept in it
  // for a later start.
  std::vector<LentRow> earlier;
};
LentRecord lent GUARDED_BY(spare_mu);

inline constexpr std::size_t kLentRecordLimit = 64 * 1024;

std::vector<LentRow> parse_lent_rows(std::string_view text) {
  std::vector<LentRow> rows;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto tab = line.find('\t');
    const auto second = tab == std::string_view::npos ? tab : line.find('\t', tab + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view code_text = line.substr(tab + 1, second - tab - 1);
    const std::string_view sym_text = line.substr(second + 1);
    unsigned code = 0;
    unsigned long sym = 0;
    const auto c = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
    const auto k = std::from_chars(sym_text.data(), sym_text.data() + sym_text.size(), sym, 16);
    if (c.ec != std::errc() || c.ptr != code_text.data() + code_text.size() || code < 8 || code > 255) continue;
    if (k.ec != std::errc() || k.ptr != sym_text.data() + sym_text.size() || sym == NoSymbol) continue;
    rows.push_back({std::string(line.substr(0, tab)), static_cast<KeyCode>(code), static_cast<KeySym>(sym)});
  }
  return rows;
}

// Writes the record again from the pools; an empty one is removed.
void record_lent_rows() REQUIRES(spare_mu) {
  if (!lent.path) return;
  std::string text;
  auto add = [&text](const std::string& display, KeyCode code, KeySym sym) {
    text += fmt::format("{}\t{}\t{:x}\n", display, code, sym);
  };
  for (const auto& row : lent.earlier) add(row.display, row.code, row.sym);
  for (const auto& [name, pool] : spare_pools)
    for (const auto& key : pool.keys)
      for (const KeySym sym : {key.sym, key.lending})
        if (sym != NoSymbol) add(name, key.code, sym);
  if (text.empty()) {
    std::error_code ignored;
    std::filesystem::remove(*lent.path, ignored);
    return;
  }
  if (auto written = write_file_replacing(*lent.path, text, 0600); !written)
    log_line("ui  the record of the keys lent to typing was not written: {}", written.error().message);
}

bool row_is(const XtstApi& api, Display* d, KeyCode code, KeySym sym) {
  int per = 0;
  KeySym* syms = api.get_mapping(d, code, 1, &per);
  bool same = syms != nullptr && per > 0 && syms[0] == sym;
  if (same && sym == NoSymbol) same = std::all_of(syms, syms + per, [](KeySym s) { return s == NoSymbol; });
  if (syms != nullptr) xlib().XFree(syms);
  return same;
}

// Empties the row of `key` when the server still maps it to what it was lent to: another
// program that changed it since owns it now.
void give_back(const XtstApi& api, Display* d, SpareKey& key) REQUIRES(spare_mu) {
  if (key.sym != NoSymbol && row_is(api, d, key.code, key.sym)) {
    KeySym none[2] = {NoSymbol, NoSymbol};
    api.change_mapping(d, key.code, 2, none, 1);
  }
  key.sym = NoSymbol;
}

// Whether the row of `code` holds only `sym`, as lending it left it.
bool row_holds_only(const XtstApi& api, Display* d, KeyCode code, KeySym sym) {
  int per = 0;
  KeySym* syms = api.get_mapping(d, code, 1, &per);
  const bool only = syms != nullptr && per > 0 && syms[0] == sym &&
                    std::all_of(syms, syms + per, [sym](KeySym s) { return s == sym || s == NoSymbol; });
  if (syms != nullptr) xlib().XFree(syms);
  return only;
}

// Empties the rows of `display` that an earlier run left lent and that still hold what it put
// there, and forgets them.
void give_back_earlier(const XtstApi& api, Display* d, const std::string& display) REQUIRES(spare_mu) {
  std::erase_if(lent.earlier, [&](const LentRow& row) {
    if (row.display != display) return false;
    if (row_holds_only(api, d, row.code, row.sym)) {
      KeySym none[2] = {NoSymbol, NoSymbol};
      api.change_mapping(d, row.code, 2, none, 1);
    }
    return true;
  });
  xlib().XSync(d, False);
}

void give_back_all_at_exit() {
  const auto& api = xtst();
  if (!api) return;
  MutexLock lock(spare_mu);
  for (auto& [name, pool] : spare_pools) {
    if (std::none_of(pool.keys.begin(), pool.keys.end(), [](const SpareKey& k) { return k.sym != NoSymbol; }))
      continue;
    x11::DisplayPtr d = x11::open_display(name.c_str());
    if (!d) continue;
    for (auto& key : pool.keys) give_back(*api, d.get(), key);
    xlib().XSync(d.get(), False);
  }
  record_lent_rows();
}

void give_back_at_exit_once() {
  static std::once_flag registered;
  std::call_once(registered, [] {
    std::atexit(give_back_all_at_exit);
    std::at_quick_exit(give_back_all_at_exit);
  });
}

class X11Input final : public InputSimulator {
 public:
  X11Input(x11::DisplayPtr d, const XtstApi& api) : d_(std::move(d)), api_(api) {}

  ~X11Input() override {
    Display* d = d_.get();
    for (auto it = keys_.rbegin(); it != keys_.rend(); ++it) api_.key(d, *it, False, CurrentTime);
    for (unsigned b : buttons_) api_.button(d, b, False, CurrentTime);
    xlib().XSync(d, False);
    give_back_borrowed();
  }

  Result<void> move_pointer(std::int32_t x, std::int32_t y) override {
    return sent(api_.motion(d_.get(), -1, x, y, CurrentTime));
  }

  Result<void> set_button(PointerButton button, bool down) override {
    const unsigned b = button == PointerButton::left ? 1 : button == PointerButton::middle ? 2 : 3;
    auto done = sent(api_.button(d_.get(), b, down ? True : False, CurrentTime));
    if (done) track(buttons_, b, down);
    return done;
  }

  Result<void> set_key(const Key& key, bool down) override {
    auto code = key.named ? code_of(named_keysym(*key.named)) : code_of(char_keysym(key.character));
    if (!code) return code.error();
    return key_event(*code, down);
  }

  Result<void> wheel(bool horizontal, int notches) override {
    // Buttons 4 and 5 turn the vertical wheel up and down, 6 and 7 the horizontal one.
    const unsigned b = horizontal ? (notches > 0 ? 7 : 6) : (notches > 0 ? 5 : 4);
    for (int i = 0; i < std::abs(notches); ++i) {
      if (auto done = sent(api_.button(d_.get(), b, True, CurrentTime)); !done) return done;
      if (auto done = sent(api_.button(d_.get(), b, False, CurrentTime)); !done) return done;
    }
    return ok();
  }

  Result<void> enter_char(char32_t c) override {
    const KeySym sym = c == U'\t' ? XK_Tab : c == U'\n' ? XK_Return : char_keysym(c);
    auto code = code_of(sym);
    if (!code) return code.error();
    if (auto done = key_event(*code, true); !done) return done;
    return key_event(*code, false);
  }

 private:
  Result<void> sent(int status) {
    Display* d = d_.get();
    xlib().XFlush(d);
    if (status == 0 || x11::connection_lost(d)) return Error("The X server refused the synthetic input.");
    return ok();
  }

  static void track(std::vector<unsigned>& held, unsigned v, bool down) {
    if (down) held.push_back(v);
    else if (auto it = std::find(held.begin(), held.end(), v); it != held.end()) held.erase(it);
  }

  Result<void> key_event(KeyCode code, bool down) {
    auto done = sent(api_.key(d_.get(), code, down ? True : False, CurrentTime));
    if (!done) return done;
    if (down) keys_.push_back(code);
    else if (auto it = std::find(keys_.begin(), keys_.end(), code); it != keys_.end()) keys_.erase(it);
    return ok();
  }

  // The key that gives `sym` without a modifier; a character on a shifted level ("+", "A")
  // is typed through a spare keycode, so that held modifiers stay exactly those asked for.
  Result<KeyCode> code_of(KeySym sym) {
    Display* d = d_.get();
    if (const KeyCode code = xlib().XKeysymToKeycode(d, sym); code != 0) {
      int per = 0;
      KeySym* syms = api_.get_mapping(d, code, 1, &per);
      const bool plain = syms != nullptr && per > 0 && syms[0] == sym;
      if (syms != nullptr) xlib().XFree(syms);
      if (plain) return code;
    }
    return remapped(sym);
  }

  // The spare keycode that holds `sym`, lending one to it when none does: a given-back one
  // first, else the one typed through longest ago that no other simulator still holds. A
  // receiving program reads a key's keysym when it handles the event, which may be after the
  // next remap, so a text longer than the pool reuses its keys as late as it can.
  Result<KeyCode> remapped(KeySym sym) {
    Display* d = d_.get();
    MutexLock lock(spare_mu);
    SparePool& pool = spare_pools[display_key()];
    if (pool.keys.empty()) {
      if (auto made = fill(pool); !made) return made.error();
    }
    SpareKey* chosen = nullptr;
    for (auto& key : pool.keys)
      if (key.sym == sym && row_is(api_, d, key.code, sym)) chosen = &key;
    if (chosen == nullptr) chosen = spare_for(pool);
    if (chosen == nullptr) return Error("The keyboard of the X server has no free key to type this character with.");
    if (chosen->sym != sym) lend(*chosen, sym);
    chosen->used = ++pool.clock;
    if (std::find(borrowed_.begin(), borrowed_.end(), chosen->code) == borrowed_.end()) {
      borrowed_.push_back(chosen->code);
      ++chosen->holders;
    }
    last_borrowed_use_ = std::chrono::steady_clock::now();
    return chosen->code;
  }

  // The pool of `d`'s display: the keycodes without a keysym now.
  Result<void> fill(SparePool& pool) REQUIRES(spare_mu) {
    Display* d = d_.get();
    int low = 0, high = 0;
    api_.keycodes(d, &low, &high);
    int per = 0;
    KeySym* map = api_.get_mapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
    if (map == nullptr) return Error("The keyboard map of the X server cannot be read.");
    for (int code = high; code >= low; --code) {
      const KeySym* row = map + static_cast<std::ptrdiff_t>(code - low) * per;
      if (std::all_of(row, row + per, [](KeySym s) { return s == NoSymbol; }))
        pool.keys.push_back({static_cast<KeyCode>(code)});
    }
    xlib().XFree(map);
    if (pool.keys.empty()) return Error("The keyboard of the X server has no free key to type this character with.");
    give_back_at_exit_once();
    // The server's first change of its map reached programs after the key that used it;
    // a change that maps nothing, given time to spread once, absorbs that.
    KeySym none[2] = {NoSymbol, NoSymbol};
    api_.change_mapping(d, pool.keys.front().code, 2, none, 1);
    xlib().XSync(d, False);
    std::this_thread::sleep_for(kFirstRemap);
    return ok();
  }

  // A key to lend anew, or null. A given-back key whose row another program filled since is
  // not ours to take; neither is a lent one that another program remapped.
  SpareKey* spare_for(SparePool& pool) REQUIRES(spare_mu) {
    Display* d = d_.get();
    SpareKey* oldest = nullptr;
    for (auto& key : pool.keys) {
      const bool mine = std::find(borrowed_.begin(), borrowed_.end(), key.code) != borrowed_.end();
      if (key.holders > (mine ? 1 : 0)) continue;
      if (!row_is(api_, d, key.code, key.sym)) continue;
      if (key.sym == NoSymbol) return &key;
      if (oldest == nullptr || key.used < oldest->used) oldest = &key;
    }
    return oldest;
  }

  void lend(SpareKey& key, KeySym sym) REQUIRES(spare_mu) {
    Display* d = d_.get();
    // A tap of Shift first: without a key event between, the server delivered the new map
    // to programs after the key that uses it, which then arrived as no keysym at all.
    if (const KeyCode shift = xlib().XKeysymToKeycode(d, XK_Shift_L); shift != 0) {
      api_.key(d, shift, True, CurrentTime);
      api_.key(d, shift, False, CurrentTime);
      xlib().XSync(d, False);
    }
    key.lending = sym;
    record_lent_rows();
    KeySym both[2] = {sym, sym};
    api_.change_mapping(d, key.code, 2, both, 1);
    xlib().XSync(d, False);
    // A program rereads the map when it handles the change notice; on a busy machine a key
    // sent at once arrived before that and read as no keysym.
    std::this_thread::sleep_for(kAfterRemap);
    key.sym = sym;
    key.lending = NoSymbol;
  }

  // Empties the rows this simulator lent that no other simulator still types through, once
  // the receiving program has had time to read the last key typed through them.
  void give_back_borrowed() {
    if (borrowed_.empty()) return;
    std::this_thread::sleep_until(last_borrowed_use_ + kBeforeGiveBack);
    Display* d = d_.get();
    MutexLock lock(spare_mu);
    SparePool& pool = spare_pools[display_key()];
    for (auto& key : pool.keys) {
      if (std::find(borrowed_.begin(), borrowed_.end(), key.code) == borrowed_.end()) continue;
      if (--key.holders == 0) give_back(api_, d, key);
    }
    xlib().XSync(d, False);
    record_lent_rows();
    borrowed_.clear();
  }

  std::string display_key() const {
    const char* name = api_.display_string(d_.get());
    return name != nullptr ? name : "";
  }

  x11::DisplayPtr d_;
  const XtstApi& api_;
  std::vector<KeyCode> keys_;
  std::vector<unsigned> buttons_;
  std::vector<KeyCode> borrowed_;  // spare keycodes typed through, each counted once in its holders
  std::chrono::steady_clock::time_point last_borrowed_use_;
};

}  // namespace

void keep_lent_keys_record(const std::filesystem::path& path) {
  MutexLock lock(spare_mu);
  lent.path = path;
  if (auto text = read_file_limited(path, kLentRecordLimit, Links::refuse)) lent.earlier = parse_lent_rows(*text);
  std::set<std::string> displays;
  for (const auto& row : lent.earlier) displays.insert(row.display);
  const auto& api = xtst();
  for (const auto& name : displays) {
    if (!api) break;
    if (x11::DisplayPtr d = x11::open_display(name.c_str())) give_back_earlier(*api, d.get(), name);
  }
  record_lent_rows();
}

Result<std::unique_ptr<InputSimulator>> open_x11_input(const char* display_name) {
  x11::DisplayPtr d = x11::open_display(display_name);
  if (!d) return Error("There is no X display to send input to.");
  const auto& api = xtst();
  if (!api) return api.error();
  int event = 0, error = 0, major = 0, minor = 0;
  if (!api->query(d.get(), &event, &error, &major, &minor)) return Error("The X server has no XTest extension.");
  return std::unique_ptr<InputSimulator>(new X11Input(std::move(d), *api));
}

}  // namespace qv::platform
