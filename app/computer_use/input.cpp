/*
 * Turns key names, text and clicks into events on a simulator that each operation opens from the
 * factory. `enter_text` is the upper layer: it tries the clipboard when given paste keys, and
 * falls back to `type_text` when the paste was skipped or nobody read it. `paste` borrows the
 * clipboard, sends its keys through `press_keys` and puts the old content back. Pauses go through
 * the caller's wait function, and long runs ask the stop check between units of work.
 */
#include "app/computer_use/input.h"

#include <utility>
#include <vector>

#include <fmt/format.h>
#include <unicode/utf8.h>

#include "app/computer_use/keys.h"

namespace qv::computer_use {

namespace {

using platform::Key;
using platform::NamedKey;
using namespace std::chrono_literals;

// Applied between repeats only, so three presses take two pauses, 50 ms in all.
constexpr auto kBetweenRepeats = 25ms;
// Follows each character, the last included: 100 characters add 800 ms of waiting.
constexpr auto kAfterCharacter = 8ms;
constexpr auto kAfterMove = 30ms;
constexpr auto kBetweenClicks = 40ms;

// Matched exactly, letter case included, so "Enter" is found only if the caller has lowered it
// first. Several spellings share a key: "cmd" and "command" give control, while "super" and "meta"
// give the Windows key.
const std::pair<std::string_view, NamedKey> kNamedKeys[] = {
    {"ctrl", NamedKey::control},      {"control", NamedKey::control},    {"cmd", NamedKey::control},
    {"command", NamedKey::control},   {"alt", NamedKey::alt},            {"option", NamedKey::alt},
    {"win", NamedKey::windows},       {"windows", NamedKey::windows},    {"super", NamedKey::windows},
    {"meta", NamedKey::windows},      {"shift", NamedKey::shift},        {"enter", NamedKey::enter},
    {"return", NamedKey::enter},      {"esc", NamedKey::escape},         {"escape", NamedKey::escape},
    {"tab", NamedKey::tab},           {"space", NamedKey::space},        {"backspace", NamedKey::backspace},
    {"del", NamedKey::del},           {"delete", NamedKey::del},         {"ins", NamedKey::insert},
    {"insert", NamedKey::insert},     {"home", NamedKey::home},          {"end", NamedKey::end},
    {"pgup", NamedKey::page_up},      {"pageup", NamedKey::page_up},     {"page_up", NamedKey::page_up},
    {"pgdn", NamedKey::page_down},    {"pagedown", NamedKey::page_down}, {"page_down", NamedKey::page_down},
    {"up", NamedKey::up},             {"arrowup", NamedKey::up},         {"down", NamedKey::down},
    {"arrowdown", NamedKey::down},    {"left", NamedKey::left},          {"arrowleft", NamedKey::left},
    {"right", NamedKey::right},       {"arrowright", NamedKey::right},   {"capslock", NamedKey::caps_lock},
    {"f1", NamedKey::f1},             {"f2", NamedKey::f2},              {"f3", NamedKey::f3},
    {"f4", NamedKey::f4},             {"f5", NamedKey::f5},              {"f6", NamedKey::f6},
    {"f7", NamedKey::f7},             {"f8", NamedKey::f8},              {"f9", NamedKey::f9},
    {"f10", NamedKey::f10},           {"f11", NamedKey::f11},            {"f12", NamedKey::f12},
};

// The code points of `text`, each invalid byte as U+FFFD.
std::vector<char32_t> code_points(std::string_view text) {
  std::vector<char32_t> out;
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto n = static_cast<int32_t>(text.size());
  // `U8_NEXT` advances `i` itself, past all the bytes it decoded, so the loop has no step of its
  // own; "é" in two bytes becomes one entry.
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(bytes, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

// An empty wait function means no pausing at all.
void pause(const SettleWait& wait, std::chrono::milliseconds d) {
  if (wait) wait(d);
}

bool stop_asked(const StopCheck& stopped) { return stopped && stopped(); }

platform::PointerButton pointer_button(MouseButton b) {
  switch (b) {
    case MouseButton::right: return platform::PointerButton::right;
    case MouseButton::middle: return platform::PointerButton::middle;
    case MouseButton::left: break;
  }
  return platform::PointerButton::left;
}

}  // namespace

Result<Key> key_from_name(std::string_view name) {
  for (const auto& [text, key] : kNamedKeys)
    if (name == text) return Key{key, 0};
  if (name == "plus") return Key{std::nullopt, U'+'};
  if (name == "minus") return Key{std::nullopt, U'-'};
  // Counts code points, not bytes, so "é" is a key of its own, while "f13" has three and is
  // unknown.
  const auto chars = code_points(name);
  if (chars.size() == 1) return Key{std::nullopt, chars[0]};
  return Error(fmt::format("unknown key: {}", name));
}

Result<void> press_keys(const platform::InputFactory& input, std::string_view combo, int count, const SettleWait& wait,
                        const StopCheck& stopped) {
  const auto names = parse_key_combo(combo);
  if (names.empty()) return Error("missing keys");
  // Every name is resolved before the simulator is opened, so a combo with one unknown key presses
  // nothing.
  std::vector<Key> keys;
  for (const auto& name : names) {
    auto key = key_from_name(name);
    if (!key) return key.error();
    keys.push_back(*key);
  }
  auto simulator = input();
  if (!simulator) return simulator.error();
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      pause(wait, kBetweenRepeats);
      // Asked between repeats, when all keys are up again, so a stop leaves none held. `i` is the
      // number of finished presses: a stop after the second of five reports 2 of 5.
      if (stop_asked(stopped)) return Error(fmt::format("stopped after pressing {} {} of {} times", combo, i, count));
    }
    for (const Key& k : keys)
      if (auto done = (*simulator)->set_key(k, true); !done) return done;
    // Released in reverse, so modifiers named first stay down around the last key: ctrl, shift, s
    // go down and s, shift, ctrl come up.
    for (auto it = keys.rbegin(); it != keys.rend(); ++it)
      if (auto done = (*simulator)->set_key(*it, false); !done) return done;
  }
  return ok();
}

Result<void> type_text(const platform::InputFactory& input, std::string_view text, const SettleWait& wait,
                       const StopCheck& stopped) {
  auto simulator = input();
  if (!simulator) return simulator.error();
  const std::vector<char32_t> chars = code_points(text);
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char32_t c = chars[i];
    // Asked before each character, so `i` is exactly how many have been entered.
    if (stop_asked(stopped))
      return Error(fmt::format("stopped after typing {} of {} characters", i, chars.size()));
    if (c == 0) return Error("the text contained a null byte");
    if (auto done = (*simulator)->enter_char(c); !done) return done;
    pause(wait, kAfterCharacter);
  }
  return ok();
}

namespace {

constexpr auto kAfterPaste = 300ms;
constexpr auto kPasteTaken = 2s;

// Both `skipped` and `unread` lead to typing; they differ in whether keys were pressed, which the
// final answer has to mention. Failed key presses are an error instead, and then nothing is typed.
enum class Paste { skipped, unread, done };

// Pastes with `keys` when the clipboard holds text or nothing: skipped when it cannot be used
// that way (nothing pressed), unread when the keys went down but no program read the text.
Result<Paste> paste(const platform::InputFactory& input, const ClipboardSource& source, std::string_view text,
                    std::string_view keys, const SettleWait& wait) {
  if (!source) return Paste::skipped;
  auto clipboard = source();
  if (!clipboard) return Paste::skipped;
  auto held = (*clipboard)->contents();
  // Anything besides text would not survive the restore, so such a clipboard is left alone.
  if (!held || held->other_formats || (!held->empty && !held->text)) return Paste::skipped;
  if (!(*clipboard)->set_text(std::string(text))) return Paste::skipped;
  // A failure is kept rather than returned at once, because the old clipboard content must be put
  // back first.
  auto pressed = press_keys(input, keys, 1, wait);
  pause(wait, kAfterPaste);
  // A busy program reads the clipboard late; giving it back first would paste the old text.
  // A window that never reads it took the keys as something else, and nothing arrived.
  const bool taken = pressed && (*clipboard)->wait_taken(kPasteTaken);
  (void)(*clipboard)->set_text(held->empty ? std::nullopt : held->text);
  if (!pressed) return pressed.error();
  return taken ? Paste::done : Paste::unread;
}

}  // namespace

Result<std::string> enter_text(const platform::InputFactory& input, const ClipboardSource& clipboard,
                               std::string_view text, std::optional<std::string_view> paste_keys,
                               const SettleWait& wait, const StopCheck& stopped) {
  auto how = Paste::skipped;
  // Text of one character or none is typed, as pasting it would borrow the clipboard for no gain.
  if (paste_keys && code_points(text).size() >= 2) {
    auto pasted = paste(input, clipboard, text, *paste_keys, wait);
    if (!pasted) return pasted.error();
    if (*pasted == Paste::done) return std::string("pasted");
    how = *pasted;
  }
  // Only typing can be stopped part way; the stop check is not passed to the paste.
  if (auto typed = type_text(input, text, wait, stopped); !typed) return typed.error();
  // The keys may have done something of their own there, so the answer names them.
  if (how == Paste::unread) return fmt::format("pressed {}, which pasted nothing, then typed", *paste_keys);
  return std::string("typed");
}

Result<void> click_at(const platform::InputFactory& input, ScreenPoint at, MouseButton button, int count,
                      const SettleWait& wait) {
  auto simulator = input();
  if (!simulator) return simulator.error();
  // The pointer moves once and the pause lets the move settle before the first press. Later clicks
  // stay at that spot, and a count of 0 only moves it.
  if (auto done = (*simulator)->move_pointer(at.x, at.y); !done) return done;
  pause(wait, kAfterMove);
  const auto b = pointer_button(button);
  for (int i = 0; i < count; ++i) {
    if (i > 0) pause(wait, kBetweenClicks);
    if (auto done = (*simulator)->set_button(b, true); !done) return done;
    if (auto done = (*simulator)->set_button(b, false); !done) return done;
  }
  return ok();
}

}  // namespace qv::computer_use
