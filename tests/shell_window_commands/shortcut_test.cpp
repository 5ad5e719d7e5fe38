// Key combinations and shortcut_set: parsing, the display form, checks in their order, the
// re-binding in the global-shortcut service and the stored settings.
#include "tests/shell_window_commands/fixture.h"

namespace qv::shell::window_commands::testing {
namespace {

TEST(KeyCombos, DisplayTextOfParsedCombinations) {
  // An empty display text marks a combination that must be refused, such as "Ctrl+K+J" with its
  // two keys.
  struct Case {
    std::string keys, display;
  } cases[] = {
      {"Ctrl+Shift+N", "Ctrl+Shift+N"},        {"ctrl+shift+keyn", "Ctrl+Shift+N"},
      {"Control+Digit5", "Ctrl+5"},            {"Ctrl+5", "Ctrl+5"},  {"Space+Super+Ctrl", "Ctrl+Win+Space"},
      {"Ctrl+KeyK", "Ctrl+K"},                 {"Ctrl+K+J", ""},
      {"Super+Ctrl+Space", "Ctrl+Win+Space"},  {"Ctrl+Super+Space", "Ctrl+Win+Space"},
      {"Meta+Alt+ArrowUp", "Alt+Win+ArrowUp"}, {"Cmd+Up", "Win+ArrowUp"},
      {"Option+Shift+F5", "Alt+Shift+F5"},     {" Ctrl + Alt + Minus ", "Ctrl+Alt+Minus"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_key_combo(c.keys);
    if (c.display.empty()) {
      EXPECT_FALSE(parsed.ok()) << c.keys;
      continue;
    }
    ASSERT_TRUE(parsed.ok()) << c.keys << ": " << parsed.error().message;
    // The display order is fixed as Ctrl, Alt, Shift, Win and then the key, whatever order was
    // typed: "Space+Super+Ctrl" becomes "Ctrl+Win+Space".
    EXPECT_EQ(combo_display_text(*parsed), c.display) << c.keys;
  }
  // "Win" is refused here although the display form uses it; typed combinations say Super, Meta or
  // Cmd. An empty part, as in "Ctrl++K", is refused too and not skipped.
  for (std::string bad : {"Win+K", "Ctrl+Win+Space", "Ctrl+", "", "Ctrl++K", "Hyper+K", "Ctrl+Nope"})
    EXPECT_FALSE(parse_key_combo(bad).ok()) << bad;
}

TEST(KeyCombos, StoredTextsReadWinAsSuper) {
  // The stored text is the display form, which writes Super as Win, so this reader must accept the
  // word that parse_key_combo refuses.
  auto combo = parse_stored_shortcut("Ctrl+Win+Space");
  ASSERT_TRUE(combo.has_value());
  EXPECT_TRUE(combo->ctrl && combo->super && !combo->alt);
  EXPECT_EQ(combo->code, "Space");
  // A blank text means no shortcut. It gives the same empty result as a text that cannot be read,
  // so callers cannot tell the two apart.
  EXPECT_FALSE(parse_stored_shortcut("   ").has_value());
  EXPECT_FALSE(parse_stored_shortcut("Ctrl+Nope").has_value());
  // "5" and "Digit5" must end in the same key code, or one shortcut written in two ways would not
  // be seen as the same.
  EXPECT_EQ(parse_stored_shortcut("Ctrl+Alt+5"), parse_key_combo("Control+Alt+Digit5").value());
}

TEST(KeyCombos, ChordsNameKeysAsTheShortcutServiceDoes) {
  // What the program binds must be what start-up binds for the same stored text.
  // Every kind of key shortcut_set stores: a letter, a digit, a function key, the keypad's
  // digits and each named key, so a shortcut saved once is registered again at every start.
  for (std::string text : {"Ctrl+Shift+N", "Ctrl+Alt+Shift+Space", "Ctrl+Win+ArrowUp", "Alt+5", "Ctrl+Alt+Minus",
                           "Ctrl+F12", "Ctrl+Alt+Quote", "Ctrl+Alt+F24", "Ctrl+Numpad5", "Alt+Shift+Numpad0",
                           "Ctrl+Alt+PrintScreen", "Ctrl+ScrollLock", "Ctrl+Pause", "Ctrl+Alt+Backquote",
                           "Alt+Insert", "Ctrl+Alt+PageDown", "Ctrl+BracketRight", "Ctrl+Alt+Escape"}) {
    auto mine = parse_stored_shortcut(text);
    ASSERT_TRUE(mine) << text;
    // Each text is already in display form, so reading it and writing it again must change
    // nothing; otherwise the comparison below would be about a text that is never stored.
    ASSERT_EQ(combo_display_text(*mine), text) << "the form shortcut_set stores";
    auto theirs = shell::desktop::parse_shortcut_setting(text);
    ASSERT_TRUE(theirs) << text << " is not registered again at the next start";
    // Two separate parsers read the same text, one for binding now and one for start-up. A key
    // name added to only one of them fails here.
    EXPECT_TRUE(shell::desktop::same_chord(to_key_chord(*mine), *theirs)) << text;
  }
}

class ShortcutSet : public Commands {};

TEST_F(ShortcutSet, TalkWithoutKeysBindsAndStoresItsDefault) {
  auto s = shared->settings();
  s.shortcuts.talk = "";
  shared->store(s);
  // The "keys" argument is left out, which asks for the default. A blank text would turn the
  // shortcut off instead.
  ipc::Answer a = call("settings", "shortcut_set", {{"action", "talk"}});
  ASSERT_TRUE(a.ok()) << a.error().message;
  EXPECT_EQ((*a)["shortcuts"]["talk"], "Ctrl+Alt+Shift+Space");
  // In this log "+" is a grab and "-" a release. Talk had no keys before, so there is nothing to
  // release first.
  EXPECT_EQ(keys->log, std::vector<std::string>{"+C-A-S-Space"});
  EXPECT_EQ(shared->settings().shortcuts.talk, "Ctrl+Alt+Shift+Space");
  // load_settings reads the stored file, so the change is shown to have reached the disk as well
  // as the shared copy.
  EXPECT_EQ(settings::load_settings().shortcuts.talk, "Ctrl+Alt+Shift+Space");
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_TRUE(ev[0].starts_with("settings-changed {")) << ev[0];
  EXPECT_EQ(a->begin().key(), "checkins");  // the record in field order
}

TEST_F(ShortcutSet, RefusalsInTheirOrderChangeNothing) {
  // The first cases fix the order of the checks: the island sends an unknown action too, but hears
  // about the window. An unreadable combination is quoted as typed, spaces included, while one
  // already in use is named in its display form.
  struct Case {
    std::string window;
    Json args;
    std::string error;
  } cases[] = {
      {"island", {{"action", "nope"}}, "Only Settings can change shortcuts."},
      {"workspace", {{"action", "TALK"}}, "Unknown shortcut."},
      {"settings", {{"action", "talk"}, {"keys", "Ctrl+Win+K"}}, "Ctrl+Win+K is not a key combination Quonvelli can use."},
      {"settings", {{"action", "talk"}, {"keys", " Ctrl+Bogus "}}, " Ctrl+Bogus  is not a key combination Quonvelli can use."},
      {"settings", {{"action", "talk"}, {"keys", "Shift+K"}}, "Use Ctrl, Alt or Win with the key, so typing is never taken over."},
      {"settings", {{"action", "talk"}, {"keys", "K"}}, "Use Ctrl, Alt or Win with the key, so typing is never taken over."},
      {"settings", {{"action", "talk"}, {"keys", "Ctrl+Alt"}}, "Add a key after the modifiers."},
      {"settings", {{"action", "openStudio"}, {"keys", "Alt+Shift+Ctrl+Space"}},
       "Ctrl+Alt+Shift+Space is already used by another Quonvelli shortcut."},
  };
  // Taken before the first refusal and compared after the last, so a change by any one of the
  // cases shows.
  const auto before = shared->settings();
  for (const auto& c : cases) {
    ipc::Answer a = call(c.window, "shortcut_set", c.args);
    ASSERT_FALSE(a.ok()) << c.args.dump();
    EXPECT_EQ(a.error().message, c.error) << c.args.dump();
  }
  EXPECT_TRUE(keys->log.empty());
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(shared->settings() == before);
  // No settings file exists, so a refusal did not even write the unchanged settings back.
  EXPECT_FALSE(fs::exists(settings::settings_path()));
}

TEST_F(ShortcutSet, ChangingRebindsOffUnbindsSameKeepsTheBinding) {
  // Start-up bound the stored three.
  shell::desktop::register_setting_shortcuts(*desk);
  // Drops the grabs made by the start-up registration, so the log below holds only what
  // shortcut_set does.
  keys->log.clear();

  ipc::Answer changed = call("workspace", "shortcut_set", {{"action", "openStudio"}, {"keys", "super+ctrl+digit7"}});
  ASSERT_TRUE(changed.ok()) << changed.error().message;
  EXPECT_EQ((*changed)["shortcuts"]["openStudio"], "Ctrl+Win+7");
  // The old combination is released before the new one is grabbed, and the other two shortcuts are
  // not touched.
  EXPECT_EQ(keys->log, (std::vector<std::string>{"-C-A-S-S", "+C-W-7"}));

  keys->log.clear();
  // The same combination spelled another way. It is compared after parsing, so the binding is
  // neither released nor grabbed again, yet the call is announced like a change.
  ipc::Answer same = call("settings", "shortcut_set", {{"action", "openStudio"}, {"keys", "Ctrl+Super+7"}});
  ASSERT_TRUE(same.ok());
  EXPECT_TRUE(keys->log.empty());

  // Blank keys switch the shortcut off: its combination is released, nothing is grabbed and an
  // empty text is stored.
  ipc::Answer off = call("settings", "shortcut_set", {{"action", "toggleIsland"}, {"keys", "   "}});
  ASSERT_TRUE(off.ok());
  EXPECT_EQ((*off)["shortcuts"]["toggleIsland"], "");
  EXPECT_EQ(keys->log, std::vector<std::string>{"-C-S-N"});
  EXPECT_EQ(events().size(), 3u);  // every successful call announces the record
}

TEST_F(ShortcutSet, ARefusedGrabRestoresTheOldCombination) {
  shell::desktop::register_setting_shortcuts(*desk);
  keys->log.clear();
  // The key service of the fixture refuses this combination, as if another program held it.
  keys->taken.insert("C-A-K");
  ipc::Answer a = call("settings", "shortcut_set", {{"action", "toggleIsland"}, {"keys", "Ctrl+Alt+K"}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "Linux did not give Quonvelli Ctrl+Alt+K. Another app may already use it.");
  // The old combination is let go before the new one is tried, so after the refusal it has to be
  // grabbed again. The refused grab leaves no entry in the log.
  EXPECT_EQ(keys->log, (std::vector<std::string>{"-C-S-N", "+C-S-N"}));
  EXPECT_EQ(shared->settings().shortcuts.toggle_island, "Ctrl+Shift+N");
  EXPECT_TRUE(events().empty());
}

TEST_F(ShortcutSet, AFailedWriteKeepsTheNewBindingButNotTheText) {
  fs::create_directories(dirs.data().parent_path());
  // With a plain file in the place of the data folder, nothing can be created below it, so the
  // settings cannot be saved.
  ASSERT_TRUE(write_file_atomic(dirs.data(), "a file where the data folder should be").ok());
  ipc::Answer a = call("settings", "shortcut_set", {{"action", "talk"}, {"keys", "Ctrl+Alt+T"}});
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error().message, "Could not save settings.");
  // Binding comes before saving and is not undone: Ctrl+Alt+T stays bound while the shared
  // settings still name the old combination, and no event announces a change.
  EXPECT_EQ(keys->log, std::vector<std::string>{"+C-A-T"});
  EXPECT_EQ(shared->settings().shortcuts.talk, "Ctrl+Alt+Shift+Space");
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace qv::shell::window_commands::testing
