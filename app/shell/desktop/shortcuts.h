#pragma once
// The three global shortcuts: parsing their texts, binding each to its action through the
// platform's global shortcuts, and what a press does.
//
// Thread safety: every member may be called from any thread; handlers run on the platform's
// shortcut thread.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/platform/global_shortcuts.h"
#include "app/core/mutex.h"

namespace qv::shell::desktop {

class Desktop;

enum class ShortcutAction : std::uint8_t { toggle_island = 0, open_studio = 1, talk = 2 };

// The key-combination parser: modifiers and one key joined by "+", modifiers case-blind
// ("Ctrl"/"Control", "Alt"/"Option", "Shift", "Super"/"Meta"/"Cmd"/"Command"), the key a
// letter, digit, UI Events code name ("KeyN", "Digit5", "ArrowUp", "F5", "Space", ...) or a
// named key. None for a blank text, a repeated modifier, a missing or extra key.
std::optional<platform::KeyChord> parse_key_combination(std::string_view text);
// The stored text of a shortcut setting: trimmed, every "Win" replaced by "Super", then
// parsed as above.
std::optional<platform::KeyChord> parse_shortcut_setting(std::string_view text);
bool same_chord(const platform::KeyChord& a, const platform::KeyChord& b);
// Whether the chord's key is itself a modifier key (left or right Alt, Control, Shift, Meta).
bool is_modifier_key(const platform::KeyChord& chord);
// The stored form: the modifiers present as "Ctrl", "Alt", "Shift", "Win", then the key's
// UI Events code name without a leading "Key" or "Digit" ("Ctrl+Shift+N", "Ctrl+Alt+5",
// "Alt+ArrowUp"), joined by "+".
std::string chord_display_text(const platform::KeyChord& chord);

// The registered shortcuts and their actions.
class ShortcutBindings {
 public:
  // Opens the platform's shortcuts; presses reach `handle_global_shortcut` for `desktop`,
  // which must outlive the bindings.
  static std::shared_ptr<ShortcutBindings> open(const Desktop& desktop, const char* display_name = nullptr);
  // Over given platform shortcuts whose handler the caller routes to `deliver`.
  explicit ShortcutBindings(std::unique_ptr<platform::GlobalShortcuts> platform);
  ~ShortcutBindings();

  // Grabs `chord` for `action`; the platform's sentence when it is refused.
  Result<void> bind(const platform::KeyChord& chord, ShortcutAction action);
  // Releases `chord`; false when it was not bound.
  bool unbind(const platform::KeyChord& chord);
  // False without an X display.
  bool available() const;
  // The action of a delivered shortcut id, none for an unknown one.
  std::optional<ShortcutAction> action_of(platform::ShortcutId id) const;

 private:
  struct Bound {
    platform::KeyChord chord;
    ShortcutAction action;
  };
  std::unique_ptr<platform::GlobalShortcuts> platform_;
  mutable qv::Mutex mu_;
  std::map<platform::ShortcutId, Bound> bound_ GUARDED_BY(mu_);
};

// What a shortcut does: only on a press; toggleIsland shows a hidden island ("tray" with
// "open") or asks the page to toggle ("tray" with "toggle"); openStudio opens the
// workspace; talk opens the workspace's dictation while the island is hidden, else tells
// the island ("talk-shortcut").
void handle_global_shortcut(const Desktop& d, ShortcutAction action, platform::ShortcutState state);

// Registers the three shortcuts of the settings, in action order; an empty or unparsable
// text is skipped silently, a refused one logs "shortcut {} unavailable: {}". Without an X
// display nothing is registered (the platform layer logged its one line).
void register_setting_shortcuts(const Desktop& d);

}  // namespace qv::shell::desktop
