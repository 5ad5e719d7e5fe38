#include "app/shell/desktop/shortcuts.h"

#include <array>
#include <cctype>
#include <utility>
#include <vector>

#include "app/core/log.h"
#include "app/core/text.h"
#include "app/shell/desktop/desktop.h"

namespace qv::shell::desktop {

namespace {

struct KeyName {
  std::string_view code;      // UI Events code name
  std::string_view platform;  // the key name of platform::KeyChord
};

// Code names that are not a letter, a digit or a function key.
constexpr std::array<KeyName, 37> kKeys = {{
    {"Space", "Space"},           {"Enter", "Enter"},           {"Escape", "Escape"},
    {"Tab", "Tab"},               {"Backspace", "Backspace"},   {"Delete", "Delete"},
    {"Insert", "Insert"},         {"Home", "Home"},             {"End", "End"},
    {"PageUp", "PageUp"},         {"PageDown", "PageDown"},     {"ArrowUp", "Up"},
    {"ArrowDown", "Down"},        {"ArrowLeft", "Left"},        {"ArrowRight", "Right"},
    {"Comma", "comma"},           {"Period", "period"},         {"Minus", "minus"},
    {"Equal", "equal"},           {"Slash", "slash"},           {"Backslash", "backslash"},
    {"Semicolon", "semicolon"},   {"Quote", "apostrophe"},      {"BracketLeft", "bracketleft"},
    {"BracketRight", "bracketright"}, {"Backquote", "grave"},   {"AltLeft", "Alt_L"},
    {"AltRight", "Alt_R"},        {"ControlLeft", "Control_L"}, {"ControlRight", "Control_R"},
    {"ShiftLeft", "Shift_L"},     {"ShiftRight", "Shift_R"},    {"MetaLeft", "Super_L"},
    {"MetaRight", "Super_R"},     {"PrintScreen", "Print"},     {"ScrollLock", "Scroll_Lock"},
    {"Pause", "Pause"},
}};

// Other spellings a text may use for a key.
constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kAliases = {{
    {"return", "Enter"}, {"esc", "Escape"}, {"up", "Up"}, {"down", "Down"},
    {"left", "Left"},    {"right", "Right"}, {"del", "Delete"}, {"plus", "plus"},
}};

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

bool is_alnum_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

std::optional<std::string> function_key(std::string_view lowered) {
  if (lowered.size() < 2 || lowered.size() > 3 || lowered[0] != 'f') return std::nullopt;
  int n = 0;
  for (char c : lowered.substr(1)) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 24 || lowered[1] == '0') return std::nullopt;
  return "F" + std::to_string(n);
}

// The platform key name of one key token, none when it names no key.
std::optional<std::string> key_of(std::string_view token) {
  const std::string l = ascii_lower(token);
  if (token.size() == 1 && is_alnum_char(token[0]))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(token[0]))));
  if (l.size() == 4 && l.starts_with("key") && std::isalpha(static_cast<unsigned char>(l[3])))
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(l[3]))));
  if (l.size() == 6 && l.starts_with("digit") && std::isdigit(static_cast<unsigned char>(l[5])))
    return std::string(1, l[5]);
  if (auto f = function_key(l)) return f;
  // The keypad's digits, which shortcut_set stores as "Numpad5".
  if (l.size() == 7 && l.starts_with("numpad") && std::isdigit(static_cast<unsigned char>(l[6])))
    return "KP_" + std::string(1, l[6]);
  for (const auto& k : kKeys)
    if (ascii_lower(k.code) == l) return std::string(k.platform);
  for (const auto& [alias, key] : kAliases)
    if (alias == l) return std::string(key);
  return std::nullopt;
}

enum class Modifier { none, ctrl, alt, shift, super };

Modifier modifier_of(std::string_view token) {
  const std::string l = ascii_lower(token);
  if (l == "ctrl" || l == "control" || l == "commandorcontrol" || l == "cmdorctrl") return Modifier::ctrl;
  if (l == "alt" || l == "option") return Modifier::alt;
  if (l == "shift") return Modifier::shift;
  if (l == "super" || l == "meta" || l == "cmd" || l == "command") return Modifier::super;
  return Modifier::none;
}

std::string_view setting_text(const settings::Shortcuts& s, ShortcutAction action) {
  switch (action) {
    case ShortcutAction::toggle_island: return s.toggle_island;
    case ShortcutAction::open_studio: return s.open_studio;
    case ShortcutAction::talk: return s.talk;
  }
  return {};
}

}  // namespace

std::optional<platform::KeyChord> parse_key_combination(std::string_view text) {
  text = trim(text);
  if (text.empty()) return std::nullopt;
  platform::KeyChord chord;
  bool have_key = false;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t plus = text.find('+', start);
    std::string_view token = trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    start = plus == std::string_view::npos ? text.size() + 1 : plus + 1;
    if (token.empty()) return std::nullopt;
    if (have_key) return std::nullopt;  // the key comes last
    bool* flag = nullptr;
    switch (modifier_of(token)) {
      case Modifier::ctrl: flag = &chord.ctrl; break;
      case Modifier::alt: flag = &chord.alt; break;
      case Modifier::shift: flag = &chord.shift; break;
      case Modifier::super: flag = &chord.super; break;
      case Modifier::none: break;
    }
    if (flag) {
      if (*flag) return std::nullopt;
      *flag = true;
      continue;
    }
    auto key = key_of(token);
    if (!key) return std::nullopt;
    chord.key = std::move(*key);
    have_key = true;
  }
  if (!have_key) return std::nullopt;
  return chord;
}

std::optional<platform::KeyChord> parse_shortcut_setting(std::string_view text) {
  std::string replaced;
  std::string_view t = trim(text);
  for (std::size_t i = 0; i < t.size();) {
    if (t.substr(i, 3) == "Win") {
      replaced += "Super";
      i += 3;
    } else {
      replaced += t[i++];
    }
  }
  return parse_key_combination(replaced);
}

bool same_chord(const platform::KeyChord& a, const platform::KeyChord& b) {
  return a.ctrl == b.ctrl && a.alt == b.alt && a.shift == b.shift && a.super == b.super && a.key == b.key;
}

bool is_modifier_key(const platform::KeyChord& chord) {
  static constexpr std::array<std::string_view, 8> modifiers = {"Alt_L", "Alt_R", "Control_L", "Control_R",
                                                               "Shift_L", "Shift_R", "Super_L", "Super_R"};
  for (auto m : modifiers)
    if (chord.key == m) return true;
  return false;
}

std::string chord_display_text(const platform::KeyChord& chord) {
  std::vector<std::string> parts;
  if (chord.ctrl) parts.emplace_back("Ctrl");
  if (chord.alt) parts.emplace_back("Alt");
  if (chord.shift) parts.emplace_back("Shift");
  if (chord.super) parts.emplace_back("Win");
  std::string key = chord.key;
  for (const auto& k : kKeys)
    if (k.platform == chord.key) key = std::string(k.code);
  parts.push_back(key);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '+';
    out += parts[i];
  }
  return out;
}

// ---- bindings ----

ShortcutBindings::ShortcutBindings(std::unique_ptr<platform::GlobalShortcuts> platform)
    : platform_(std::move(platform)) {}

ShortcutBindings::~ShortcutBindings() = default;

std::shared_ptr<ShortcutBindings> ShortcutBindings::open(const Desktop& desktop, const char* display_name) {
  struct Route {
    std::mutex mu;
    std::weak_ptr<ShortcutBindings> target;
  };
  auto route = std::make_shared<Route>();
  const Desktop* d = &desktop;
  auto platform = platform::open_global_shortcuts(
      [route, d](platform::ShortcutId id, platform::ShortcutState state) {
        std::shared_ptr<ShortcutBindings> self;
        {
          std::lock_guard lock(route->mu);
          self = route->target.lock();
        }
        if (!self) return;
        if (auto action = self->action_of(id)) handle_global_shortcut(*d, *action, state);
      },
      display_name);
  auto bindings = std::make_shared<ShortcutBindings>(std::move(platform));
  std::lock_guard lock(route->mu);
  route->target = bindings;
  return bindings;
}

Result<void> ShortcutBindings::bind(const platform::KeyChord& chord, ShortcutAction action) {
  if (!platform_) return fail("Global shortcuts are not available.");
  auto id = platform_->register_shortcut(chord);
  if (!id) return std::move(id).error();
  qv::MutexLock lock(mu_);
  bound_[*id] = Bound{chord, action};
  return {};
}

bool ShortcutBindings::unbind(const platform::KeyChord& chord) {
  std::optional<platform::ShortcutId> found;
  {
    qv::MutexLock lock(mu_);
    for (auto it = bound_.begin(); it != bound_.end(); ++it) {
      if (same_chord(it->second.chord, chord)) {
        found = it->first;
        bound_.erase(it);
        break;
      }
    }
  }
  if (!found) return false;
  platform_->unregister_shortcut(*found);
  return true;
}

bool ShortcutBindings::available() const { return platform_ && platform_->available(); }

std::optional<ShortcutAction> ShortcutBindings::action_of(platform::ShortcutId id) const {
  qv::MutexLock lock(mu_);
  auto it = bound_.find(id);
  if (it == bound_.end()) return std::nullopt;
  return it->second.action;
}

// ---- handling ----

void handle_global_shortcut(const Desktop& d, ShortcutAction action, platform::ShortcutState state) {
  if (state != platform::ShortcutState::pressed) return;
  switch (action) {
    case ShortcutAction::toggle_island: {
      const bool was_hidden = show_hidden_island(d);
      d.events().emit_to("island", "tray", Json(was_hidden ? "open" : "toggle"));
      break;
    }
    case ShortcutAction::open_studio:
      show_workspace_window(d);
      break;
    case ShortcutAction::talk:
      if (island_hidden(d)) {
        show_workspace_window(d);
        d.events().emit_to("workspace", "dictation-toggle", Json(nullptr));
      } else {
        d.events().emit_to("island", "talk-shortcut", Json(nullptr));
      }
      break;
  }
}

void register_setting_shortcuts(const Desktop& d) {
  if (!d.shortcuts() || !d.shortcuts()->available()) return;
  const settings::Shortcuts texts = d.shared() ? d.shared()->settings().shortcuts : settings::Shortcuts{};
  for (auto action : {ShortcutAction::toggle_island, ShortcutAction::open_studio, ShortcutAction::talk}) {
    const std::string_view text = setting_text(texts, action);
    auto chord = parse_shortcut_setting(text);
    if (!chord) continue;
    if (auto bound = d.shortcuts()->bind(*chord, action); !bound)
      log_line("shortcut {} unavailable: {}", text, bound.error().message);
  }
}

}  // namespace qv::shell::desktop
