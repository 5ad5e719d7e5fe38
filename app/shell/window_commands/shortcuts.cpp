// Key combinations and `shortcut_set`: parse, check, re-bind in the global-shortcut service
// and store in the settings, keeping the two in step.
#include <array>
#include <map>

#include <fmt/format.h>

#include "app/core/log.h"
#include "app/core/utf8.h"
#include "app/platform/os_name.h"
#include "app/settings/settings.h"
#include "app/shell/desktop/desktop.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/window_commands/commands_internal.h"
#include "app/shell/window_commands/window_commands.h"

namespace qv::shell::window_commands {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Upper-cased key names and the code each stands for.
const std::map<std::string, std::string, std::less<>>& named_keys() {
  static const auto* table = [] {
    auto* t = new std::map<std::string, std::string, std::less<>>{
        {"SPACE", "Space"},         {"ENTER", "Enter"},           {"RETURN", "Enter"},
        {"ESCAPE", "Escape"},       {"ESC", "Escape"},            {"TAB", "Tab"},
        {"BACKSPACE", "Backspace"}, {"DELETE", "Delete"},         {"DEL", "Delete"},
        {"INSERT", "Insert"},       {"HOME", "Home"},             {"END", "End"},
        {"PAGEUP", "PageUp"},       {"PAGEDOWN", "PageDown"},     {"UP", "ArrowUp"},
        {"ARROWUP", "ArrowUp"},     {"DOWN", "ArrowDown"},        {"ARROWDOWN", "ArrowDown"},
        {"LEFT", "ArrowLeft"},      {"ARROWLEFT", "ArrowLeft"},   {"RIGHT", "ArrowRight"},
        {"ARROWRIGHT", "ArrowRight"}, {"MINUS", "Minus"},         {"EQUAL", "Equal"},
        {"COMMA", "Comma"},         {"PERIOD", "Period"},         {"SLASH", "Slash"},
        {"BACKSLASH", "Backslash"}, {"SEMICOLON", "Semicolon"},   {"QUOTE", "Quote"},
        {"BRACKETLEFT", "BracketLeft"}, {"BRACKETRIGHT", "BracketRight"}, {"BACKQUOTE", "Backquote"},
        {"PRINTSCREEN", "PrintScreen"}, {"SCROLLLOCK", "ScrollLock"}, {"PAUSE", "Pause"},
        // Modifier keys named as the key itself.
        {"ALT", "AltLeft"},         {"OPTION", "AltLeft"},        {"ALTLEFT", "AltLeft"},
        {"ALTRIGHT", "AltRight"},   {"CTRL", "ControlLeft"},      {"CONTROL", "ControlLeft"},
        {"CONTROLLEFT", "ControlLeft"}, {"CONTROLRIGHT", "ControlRight"}, {"SHIFT", "ShiftLeft"},
        {"SHIFTLEFT", "ShiftLeft"}, {"SHIFTRIGHT", "ShiftRight"}, {"SUPER", "MetaLeft"},
        {"META", "MetaLeft"},       {"CMD", "MetaLeft"},          {"COMMAND", "MetaLeft"},
        {"METALEFT", "MetaLeft"},   {"METARIGHT", "MetaRight"},   {"OSLEFT", "MetaLeft"},
        {"OSRIGHT", "MetaRight"},
    };
    for (char c = 'A'; c <= 'Z'; ++c) {
      (*t)[std::string(1, c)] = std::string("Key") + c;
      (*t)[std::string("KEY") + c] = std::string("Key") + c;
    }
    for (char c = '0'; c <= '9'; ++c) {
      (*t)[std::string(1, c)] = std::string("Digit") + c;
      (*t)[std::string("DIGIT") + c] = std::string("Digit") + c;
      (*t)[std::string("NUMPAD") + c] = std::string("Numpad") + c;
    }
    for (int n = 1; n <= 24; ++n) (*t)[fmt::format("F{}", n)] = fmt::format("F{}", n);
    return t;
  }();
  return *table;
}

// X keysym names of the codes that are not a plain letter, digit or shared name.
const std::map<std::string, std::string, std::less<>>& chord_key_names() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"ArrowUp", "Up"},           {"ArrowDown", "Down"},           {"ArrowLeft", "Left"},
      {"ArrowRight", "Right"},     {"Minus", "minus"},              {"Equal", "equal"},
      {"Comma", "comma"},          {"Period", "period"},            {"Slash", "slash"},
      {"Backslash", "backslash"},  {"Semicolon", "semicolon"},      {"Quote", "apostrophe"},
      {"BracketLeft", "bracketleft"}, {"BracketRight", "bracketright"}, {"Backquote", "grave"},
      {"PrintScreen", "Print"},    {"ScrollLock", "Scroll_Lock"},   {"AltLeft", "Alt_L"},
      {"AltRight", "Alt_R"},       {"ControlLeft", "Control_L"},    {"ControlRight", "Control_R"},
      {"ShiftLeft", "Shift_L"},    {"ShiftRight", "Shift_R"},       {"MetaLeft", "Super_L"},
      {"MetaRight", "Super_R"},
  };
  return table;
}

struct ActionRow {
  std::string_view action;
  std::string_view default_keys;
  std::string settings::Shortcuts::*field;
  shell::desktop::ShortcutAction bound_action;
};

const std::array<ActionRow, 3> kActions = {{
    {"toggleIsland", "Ctrl+Shift+N", &settings::Shortcuts::toggle_island, shell::desktop::ShortcutAction::toggle_island},
    {"openStudio", "Ctrl+Alt+Shift+S", &settings::Shortcuts::open_studio, shell::desktop::ShortcutAction::open_studio},
    {"talk", "Ctrl+Alt+Shift+Space", &settings::Shortcuts::talk, shell::desktop::ShortcutAction::talk},
}};

}  // namespace

bool is_modifier_key(std::string_view code) {
  for (std::string_view m : {"AltLeft", "AltRight", "ControlLeft", "ControlRight", "MetaLeft", "MetaRight", "ShiftLeft",
                             "ShiftRight"})
    if (code == m) return true;
  return false;
}

Result<KeyCombo> parse_key_combo(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t start = 0;
  while (true) {
    auto plus = text.find('+', start);
    tokens.push_back(trim(text.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start)));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  // Modifiers may come in any order around the one key; with no other key, the last
  // modifier is the key itself (so "Ctrl+Alt" is Ctrl with the Alt key).
  auto modifier = [](const std::string& t, KeyCombo& c) {
    if (t == "CTRL" || t == "CONTROL") c.ctrl = true;
    else if (t == "ALT" || t == "OPTION") c.alt = true;
    else if (t == "SHIFT") c.shift = true;
    else if (t == "SUPER" || t == "META" || t == "CMD" || t == "COMMAND") c.super = true;
    else return false;
    return true;
  };
  KeyCombo combo;
  std::optional<std::size_t> key_at;
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    if (tokens[i].empty()) return fail("A part of the key combination is empty.");
    KeyCombo probe;
    if (modifier(upper(tokens[i]), probe)) continue;
    if (key_at) return fail("A key combination has one key.");
    key_at = i;
  }
  const std::size_t k = key_at.value_or(tokens.size() - 1);
  for (std::size_t i = 0; i < tokens.size(); ++i)
    if (i != k) modifier(upper(tokens[i]), combo);
  const std::string key = upper(tokens[k]);
  auto it = named_keys().find(key);
  if (it == named_keys().end()) return fail(fmt::format("Unknown key \"{}\".", tokens[k]));
  combo.code = it->second;
  return combo;
}

std::string combo_display_text(const KeyCombo& combo) {
  std::string out;
  auto add = [&](std::string_view part) {
    if (!out.empty()) out += '+';
    out += part;
  };
  if (combo.ctrl) add("Ctrl");
  if (combo.alt) add("Alt");
  if (combo.shift) add("Shift");
  if (combo.super) add("Win");
  std::string_view key = combo.code;
  if (key.starts_with("Key")) key.remove_prefix(3);
  else if (key.starts_with("Digit")) key.remove_prefix(5);
  add(key);
  return out;
}

std::optional<KeyCombo> parse_stored_shortcut(std::string_view text) {
  if (trim(text).empty()) return std::nullopt;
  std::string replaced;
  for (std::size_t i = 0; i < text.size();) {
    if (text.substr(i, 3) == "Win") {
      replaced += "Super";
      i += 3;
    } else {
      replaced += text[i++];
    }
  }
  auto parsed = parse_key_combo(replaced);
  if (!parsed) return std::nullopt;
  return *parsed;
}

platform::KeyChord to_key_chord(const KeyCombo& combo) {
  platform::KeyChord chord;
  chord.ctrl = combo.ctrl;
  chord.alt = combo.alt;
  chord.shift = combo.shift;
  chord.super = combo.super;
  std::string_view code = combo.code;
  if (code.starts_with("Key")) chord.key = std::string(code.substr(3));
  else if (code.starts_with("Digit")) chord.key = std::string(code.substr(5));
  else if (code.starts_with("Numpad")) chord.key = "KP_" + std::string(code.substr(6));
  else if (auto it = chord_key_names().find(code); it != chord_key_names().end()) chord.key = it->second;
  else chord.key = std::string(code);
  return chord;
}

Result<OrderedJson> shortcut_set(const ipc::Caller& caller, std::string action, std::optional<std::string> keys) {
  if (caller.label() != "settings" && caller.label() != "workspace") return fail("Only Settings can change shortcuts.");
  const ActionRow* row = nullptr;
  for (const auto& r : kActions)
    if (r.action == action) row = &r;
  if (row == nullptr) return fail("Unknown shortcut.");

  auto* shared = caller.state().find<settings::Shared>();
  if (shared == nullptr) return fail(ipc::missing_state_error("shortcut_set", "settings::Shared"));
  auto* desk = caller.state().find<shell::desktop::Desktop>();
  if (desk == nullptr) return fail(ipc::missing_state_error("shortcut_set", "desktop::Desktop"));

  std::optional<KeyCombo> next;
  const std::string wanted = keys ? *keys : std::string(row->default_keys);
  if (!trim(wanted).empty()) {
    auto parsed = parse_key_combo(trim(wanted));
    if (!parsed) return fail(fmt::format("{} is not a key combination Quonvelli can use.", wanted));
    if (!parsed->ctrl && !parsed->alt && !parsed->super)
      return fail("Use Ctrl, Alt or Win with the key, so typing is never taken over.");
    if (is_modifier_key(parsed->code)) return fail("Add a key after the modifiers.");
    next = *parsed;
  }
  const std::string display = next ? combo_display_text(*next) : std::string();

  const settings::Shortcuts stored = shared->settings().shortcuts;
  if (next) {
    for (const auto& other : kActions) {
      if (&other == row) continue;
      auto theirs = parse_stored_shortcut(stored.*(other.field));
      if (theirs && *theirs == *next) return fail(fmt::format("{} is already used by another Quonvelli shortcut.", display));
    }
  }

  const std::optional<KeyCombo> old = parse_stored_shortcut(stored.*(row->field));
  shell::desktop::ShortcutBindings* bindings = desk->shortcuts();
  if (next && !(old && *old == *next)) {
    if (old && bindings != nullptr) bindings->unbind(to_key_chord(*old));
    Result<void> bound = bindings != nullptr ? bindings->bind(to_key_chord(*next), row->bound_action)
                                             : Result<void>(fail("The global-shortcut service is not running."));
    if (!bound) {
      if (old && bindings != nullptr) (void)bindings->bind(to_key_chord(*old), row->bound_action);
      log_line("ui  shortcut {} refused: {}", display, bound.error().message);
      return fail(fmt::format("{} did not give Quonvelli {}. Another app may already use it.", platform::os_display_name(),
                              display));
    }
  } else if (!next && old && bindings != nullptr) {
    bindings->unbind(to_key_chord(*old));
  }

  auto saved = shared->update([&](settings::Settings& s) -> Result<void> {
    s.shortcuts.*(row->field) = display;
    return ok();
  });
  if (!saved) return fail("Could not save settings.");
  (void)settings::emit_settings_changed(caller.events(), settings::clone_settings(*saved));
  return parse_ordered_json_or_discarded(settings::settings_to_json(*saved));
}

}  // namespace qv::shell::window_commands
