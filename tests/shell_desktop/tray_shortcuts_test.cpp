// The tray menu as records, what its entries do, the shortcut texts and what a shortcut
// press does.
#include <gtest/gtest.h>

#include "app/core/files.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/desktop/tray.h"
#include "tests/shell_desktop/desktop_fixture.h"

namespace qv::shell::desktop {
namespace {

using testing::DesktopFixture;

// Calls the tray and shortcut handlers directly on a DesktopFixture and reads back what they leave
// behind: recorded events, window state, saved settings, exit codes and log lines. `with` gives a
// fixture the default settings with a few fields changed. Inside a test the steps build on each
// other, since one press or menu entry changes the setting that the next one reads, and
// clear_events marks where a new check begins. The text tests need no fixture: they turn shortcut
// texts into chords and chords into display texts. The registration test joins both sides, from
// setting text through chord to platform id and back to the action.
settings::Settings with(std::function<void(settings::Settings&)> change) {
  auto s = settings::default_settings();
  change(s);
  return s;
}

TEST(Tray, MenuInOrderWithThePauseLabelOfTheSetting) {
  // With paused_all set, the pause-all entry must offer the way back, "Resume companions".
  DesktopFixture f(with([](auto& s) { s.paused_all = true; }));
  ASSERT_TRUE(build_tray(*f.desktop, std::nullopt).ok());
  auto icon = f.desktop->tray().icon();
  ASSERT_TRUE(icon);
  EXPECT_EQ(icon->id, "quonvelli");
  EXPECT_EQ(icon->tooltip, "Quonvelli");
  // Without an image the tray is still built; the record just carries none.
  EXPECT_FALSE(icon->icon);
  std::vector<std::string> ids, labels;
  for (const auto& item : icon->menu) {
    // Separators become "-" in the id list so that their places are checked too. Their labels are
    // empty, yet they must also count as enabled.
    ids.push_back(item.separator ? "-" : item.id);
    labels.push_back(item.label);
    EXPECT_TRUE(item.enabled);
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"open", "workspace", "-", "settings", "pause", "pause-all", "-", "quit"}));
  EXPECT_EQ(labels, (std::vector<std::string>{"Open Quonvelli", "Open Workspace", "", "Settings\u2026", "Pause",
                                              "Resume companions", "", "Quit"}));
  // A desktop takes one tray: a second build reports an error.
  EXPECT_FALSE(build_tray(*f.desktop, std::nullopt).ok());
}

// What the pause does is the program's one routine; the tray asks it for the opposite of the
// setting and logs a failure.
TEST(Tray, PauseAllAsksThePauseRoutineForTheOppositeOfTheSetting) {
  std::vector<bool> asked;
  struct Recording : PauseEverything {
    explicit Recording(std::vector<bool>& asked) : asked(asked) {}
    Result<bool> pause_everything(bool paused, ipc::EventSink&) override {
      asked.push_back(paused);
      // The request is stored before this test of the size, so the second call fails but still
      // shows up in `asked`.
      if (asked.size() == 2) return fail("The settings file is read-only.");
      return paused;
    }
    std::vector<bool>& asked;
  } pause(asked);
  // The parts keep a plain pointer, so `pause` is declared before the fixture and outlives it.
  auto recording = [&pause](DesktopParts& parts) { parts.pause = &pause; };
  DesktopFixture f(settings::default_settings(), recording);
  handle_tray_menu(*f.desktop, "pause-all");
  // The recording routine changes no setting, so the test sets paused_all itself. The next press
  // then reads true and asks for false.
  ASSERT_TRUE(f.shared->update([](settings::Settings& s) -> Result<void> {
    s.paused_all = true;
    return {};
  }));
  handle_tray_menu(*f.desktop, "pause-all");
  EXPECT_EQ(asked, (std::vector<bool>{true, false}));
  auto log = read_file(f.dirs.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  pause everything not saved: The settings file is read-only."), std::string::npos);
}

TEST(Tray, EntriesOpenWindowsForwardOrQuit) {
  DesktopFixture f(with([](auto& s) { s.island_visible = false; }));
  auto& d = *f.desktop;
  handle_tray_menu(d, "pause");
  EXPECT_EQ(f.events().back(), (std::pair<std::string, Json>{"island:tray", Json("pause")}));
  // An id the handler does not know goes to the island unchanged, just like "pause".
  handle_tray_menu(d, "something-else");
  EXPECT_EQ(f.events().back(), (std::pair<std::string, Json>{"island:tray", Json("something-else")}));

  f.clear_events();
  handle_tray_menu(d, "open");  // hidden by the setting: shown and saved, then forwarded
  // Loaded from disk and not from the shared copy, which proves that the change was saved.
  EXPECT_TRUE(settings::load_settings().island_visible);
  EXPECT_TRUE(f.windows->get("island")->visible);
  // The order counts: the new setting is announced before the island gets the entry.
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"settings-changed", "island:tray"}));
  f.clear_events();
  handle_tray_menu(d, "open");  // visible: only forwarded
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"island:tray"}));

  handle_tray_menu(d, "settings");
  EXPECT_TRUE(f.windows->get("settings")->focused);
  handle_tray_menu(d, "workspace");
  EXPECT_TRUE(f.windows->get("workspace")->focused);
  EXPECT_TRUE(f.exit_codes.empty());
  handle_tray_menu(d, "quit");
  // The fixture records the exit request, so the test process lives on to check the code 0. The
  // line before "quit" makes sure that no earlier entry asked for an exit.
  EXPECT_EQ(f.exit_codes, std::vector<int>{0});
}

TEST(Tray, WithoutAPauseRoutineThePauseIsLoggedAsNotSaved) {
  DesktopFixture f;
  // This fixture has no routine to give a reason, so the log falls back to the general text. The
  // tray must not flip paused_all on its own either.
  handle_tray_menu(*f.desktop, "pause-all");
  auto log = read_file(f.dirs.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("ui  pause everything not saved: Could not save settings."), std::string::npos);
  EXPECT_FALSE(f.shared->settings().paused_all);
}

TEST(ShortcutText, ParsesCombinationsAndRefusesOthers) {
  struct Case {
    const char* text;
    bool ok;
    bool ctrl, alt, shift, super;
    const char* key;
  };
  // Case and blanks around the parts are ignored, and Win means super. The key is stored under
  // another name where needed: "Control+ArrowUp" gives ctrl with the key "Up". A modifier with a
  // side, such as AltLeft, counts as the key, so "Ctrl+AltLeft" sets ctrl but not alt. Refused are
  // texts without a key, a repeated modifier, two keys and unknown names.
  const Case cases[] = {
      {"Ctrl+Shift+N", true, true, false, true, false, "N"},
      {"  ctrl + alt + shift + space ", true, true, true, true, false, "Space"},
      {"Win+K", true, false, false, false, true, "K"},
      {"Super+KeyK", true, false, false, false, true, "K"},
      {"Alt+Digit5", true, false, true, false, false, "5"},
      {"Control+ArrowUp", true, true, false, false, false, "Up"},
      {"Ctrl+F12", true, true, false, false, false, "F12"},
      {"Ctrl+Comma", true, true, false, false, false, "comma"},
      {"Ctrl+AltLeft", true, true, false, false, false, "Alt_L"},
      {"", false}, {"   ", false}, {"Ctrl+", false}, {"Ctrl+Shift", false}, {"Ctrl+Ctrl+N", false},
      {"Ctrl+N+M", false}, {"Ctrl+F25", false}, {"Ctrl+Nope", false}, {"Hyper+N", false},
  };
  for (const auto& c : cases) {
    auto chord = parse_shortcut_setting(c.text);
    ASSERT_EQ(chord.has_value(), c.ok) << c.text;
    // Refused rows have no chord to look into, and their key is a null pointer that must not be
    // compared with a string.
    if (!c.ok) continue;
    EXPECT_EQ(chord->ctrl, c.ctrl) << c.text;
    EXPECT_EQ(chord->alt, c.alt) << c.text;
    EXPECT_EQ(chord->shift, c.shift) << c.text;
    EXPECT_EQ(chord->super, c.super) << c.text;
    EXPECT_EQ(chord->key, c.key) << c.text;
  }
  // A page's own text gets no Win replacement.
  EXPECT_FALSE(parse_key_combination("Win+K"));
  // The parser accepts a lone side modifier as the key, so a caller that wants a real key has to
  // ask is_modifier_key as well.
  EXPECT_TRUE(is_modifier_key(*parse_key_combination("Ctrl+ShiftRight")));
  EXPECT_FALSE(is_modifier_key(*parse_key_combination("Ctrl+S")));
}

// Modifiers come out in a fixed order whatever the input order: "Alt+Ctrl+Digit5" is shown as
// "Ctrl+Alt+5". The key turns back from its stored name, so "Up" reads "ArrowUp" again.
TEST(ShortcutText, DisplayTextUsesCodeNames) {
  const std::pair<const char*, const char*> cases[] = {
      {"Shift+Ctrl+N", "Ctrl+Shift+N"}, {"Alt+Ctrl+Digit5", "Ctrl+Alt+5"}, {"Super+ArrowUp", "Win+ArrowUp"},
      {"Ctrl+Alt+Shift+Space", "Ctrl+Alt+Shift+Space"}, {"Ctrl+Quote", "Ctrl+Quote"}, {"Alt+F5", "Alt+F5"},
  };
  for (auto [text, shown] : cases) EXPECT_EQ(chord_display_text(*parse_key_combination(text)), shown) << text;
}

TEST(ShortcutPress, ToggleShowsAHiddenIslandOnceThenToggles) {
  DesktopFixture f(with([](auto& s) { s.island_visible = false; }));
  auto& d = *f.desktop;
  // Letting go of the keys does nothing; without that, one press would act twice.
  handle_global_shortcut(d, ShortcutAction::toggle_island, platform::ShortcutState::released);
  EXPECT_TRUE(f.events().empty());
  handle_global_shortcut(d, ShortcutAction::toggle_island, platform::ShortcutState::pressed);
  // A hidden island gets "open" and not "toggle", so the press that shows it cannot also fold it
  // away.
  EXPECT_EQ(f.events().back(), (std::pair<std::string, Json>{"island:tray", Json("open")}));
  EXPECT_TRUE(f.shared->settings().island_visible);
  handle_global_shortcut(d, ShortcutAction::toggle_island, platform::ShortcutState::pressed);
  EXPECT_EQ(f.events().back(), (std::pair<std::string, Json>{"island:tray", Json("toggle")}));
  // Only the first press changed a setting; the second found the island visible already.
  EXPECT_EQ(f.count("settings-changed"), 1);
}

TEST(ShortcutPress, TalkGoesToTheWorkspaceWhileTheIslandIsHidden) {
  DesktopFixture f(with([](auto& s) { s.island_visible = false; }));
  auto& d = *f.desktop;
  handle_global_shortcut(d, ShortcutAction::talk, platform::ShortcutState::pressed);
  // The workspace is shown before it is told to start dictation, and the island learns that it was
  // opened.
  EXPECT_EQ(f.event_names(),
            (std::vector<std::string>{"workspace-visible", "island:workspace-opened", "workspace:dictation-toggle"}));
  EXPECT_TRUE(f.windows->get("workspace")->visible);
  auto s = f.shared->settings();
  s.island_visible = true;
  // Only the stored setting changes here, and that alone sends the next talk press to the island.
  f.shared->store(s);
  f.clear_events();
  handle_global_shortcut(d, ShortcutAction::talk, platform::ShortcutState::pressed);
  EXPECT_EQ(f.event_names(), std::vector<std::string>{"island:talk-shortcut"});
  f.clear_events();
  handle_global_shortcut(d, ShortcutAction::open_studio, platform::ShortcutState::released);
  EXPECT_TRUE(f.events().empty());
  handle_global_shortcut(d, ShortcutAction::open_studio, platform::ShortcutState::pressed);
  EXPECT_EQ(f.count("workspace-visible"), 1);
}

// Platform shortcuts that refuse one key, to see the bindings and their log line.
class RefusingShortcuts final : public platform::GlobalShortcuts {
 public:
  // `refused` is compared with the parsed key name, not with the setting text. `seen` belongs to
  // the test and must be valid whenever a key is registered.
  explicit RefusingShortcuts(std::string refused, std::vector<std::string>* seen) : refused_(std::move(refused)), seen_(seen) {}
  Result<platform::ShortcutId> register_shortcut(const platform::KeyChord& chord) override {
    // Returns before the key is recorded and the id counted up, so a refused key uses no id. The
    // first accepted key gets id 1.
    if (chord.key == refused_) return fail("Another program already uses this shortcut.");
    seen_->push_back(chord.key);
    return ++next_;
  }
  void unregister_shortcut(platform::ShortcutId) override {}

 private:
  std::string refused_;
  std::vector<std::string>* seen_;
  platform::ShortcutId next_ = 0;
};

TEST(ShortcutRegistration, EachSettingInOrderRefusalsLoggedBlanksSkipped) {
  DesktopFixture f(with([](auto& s) {
    s.shortcuts.toggle_island = "Win+Shift+N";
    s.shortcuts.open_studio = "";
    s.shortcuts.talk = "Ctrl+Alt+Space";
  }));
  std::vector<std::string> seen;
  auto bindings = std::make_shared<ShortcutBindings>(std::make_unique<RefusingShortcuts>("Space", &seen));
  f.desktop->set_shortcuts(bindings);
  register_setting_shortcuts(*f.desktop);
  // Of the three settings, the blank one is never offered and "Space" is refused, which leaves "N"
  // with id 1 and no id 2.
  EXPECT_EQ(seen, std::vector<std::string>{"N"});
  EXPECT_EQ(bindings->action_of(1), ShortcutAction::toggle_island);
  EXPECT_FALSE(bindings->action_of(2));
  auto log = read_file(f.dirs.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find("shortcut Ctrl+Alt+Space unavailable: Another program already uses this shortcut."),
            std::string::npos);
  // Bindings are found by chord, not by text: "Win+Shift+N" was registered, and "Super+Shift+N"
  // parses to the same chord. The second call finds nothing left to remove.
  EXPECT_TRUE(bindings->unbind(*parse_shortcut_setting("Super+Shift+N")));
  EXPECT_FALSE(bindings->unbind(*parse_shortcut_setting("Super+Shift+N")));
}

}  // namespace
}  // namespace qv::shell::desktop
