// The island and the windows on the displays: geometry, the settings window below the
// island, visibility as a saved setting, snooze, stealth, and the run-time windows.
#include <gtest/gtest.h>

#include <fstream>

#include "app/core/files.h"
#include "app/shell/desktop/runtime_windows.h"
#include "tests/shell_desktop/desktop_fixture.h"

namespace qv::shell::desktop {
namespace {

using namespace std::chrono_literals;
using testing::display;
using testing::DesktopFixture;

std::string read_log(const DesktopFixture& f) {
  // An unreadable log counts as empty text, so a check that a message is absent also passes when
  // nothing was logged.
  auto text = read_file(f.dirs.local() / "quonvelli.log");
  return text ? *text : std::string();
}

// Makes every settings write fail: the data folder's place is taken by a file.
void break_settings_writes(const DesktopFixture& f) {
  // Call this after the fixture is built. The folder has to go before a file can take its name,
  // and the parent has to exist for the stream to create that file. The log lies under local(), so
  // read_log still works afterwards.
  std::filesystem::remove_all(f.dirs.data());
  std::filesystem::create_directories(f.dirs.data().parent_path());
  std::ofstream(f.dirs.data()) << "not a folder";
}

TEST(IslandGeometry, ExpandedAndCollapsedSizesOnTheChosenDisplay) {
  struct Case {
    platform::DisplayInfo screen;
    bool collapsed;
    int x, y, width, height;
  };
  // At scale 1.0 the expanded island is 720 by 640 and the collapsed one 240 by 6. Scale 1.25
  // gives 900 by 800, centred at (1920 - 900) / 2 = 510, and a collapsed width of 300 at (1920 -
  // 300) / 2 = 810. The island sits on the display's top edge, and the display's own origin is
  // added to x. On the 700 pixel display (700 - 720) / 2 is -10, so the centring has to be done in
  // signed numbers although display widths are unsigned.
  const Case cases[] = {
      {display("A", 0, 0, 1920, 1080, 1.25, true), false, 510, 0, 900, 800},
      {display("A", 0, 0, 1920, 1080, 1.25, true), true, 810, 0, 300, 8},  // 7.5 rounds up
      {display("A", -1920, 200, 1920, 1080, 1.0, true), false, -1920 + 600, 200, 720, 640},
      {display("A", 100, 0, 700, 500, 1.0, true), false, 100 - 10, 0, 720, 640},  // wider than the display
      {display("A", 0, 0, 1920, 1080, 0.1, true), true, 948, 0, 24, 1},          // at least one pixel
  };
  for (const auto& c : cases) {
    // A new fixture for each case keeps bounds from one case out of the next.
    DesktopFixture f;
    f.displays->set_displays({c.screen});
    reposition_island(*f.desktop, "primary", c.collapsed);
    auto w = f.windows->get("island");
    EXPECT_EQ(w->x, c.x);
    EXPECT_EQ(w->y, c.y);
    EXPECT_EQ(w->width, c.width);
    EXPECT_EQ(w->height, c.height);
    EXPECT_TRUE(w->always_on_top);
  }
}

TEST(IslandGeometry, ScreenSettingPicksTheDisplayAndUnpluggedFallsBackToPrimary) {
  DesktopFixture f;
  f.displays->set_displays({display("DP-1", 0, 0, 1920, 1080, 1.0, true), display("HDMI-1", 1920, 0, 2560, 1440)});
  reposition_island(*f.desktop, "display:HDMI-1", false);
  // The second display starts at 1920, so the island lands at 1920 + 920 = 2840.
  EXPECT_EQ(f.windows->get("island")->x, 1920 + (2560 - 720) / 2);
  reposition_island(*f.desktop, "display:DP-9", false);
  EXPECT_EQ(f.windows->get("island")->x, (1920 - 720) / 2);
  // No display at all: the island stays where it was.
  f.displays->set_displays({});
  // Asks for the collapsed form on purpose: the width would drop to 240 if anything were applied,
  // so 720 proves the call left the window alone.
  reposition_island(*f.desktop, "primary", true);
  EXPECT_EQ(f.windows->get("island")->width, 720);
}

TEST(SettingsWindow, OpensBelowTheCollapsedIslandAndShrinksToTheRoom) {
  DesktopFixture f;
  f.displays->set_displays({display("A", 0, 0, 1920, 1080, 1.5, true)});
  f.desktop->island().collapsed.store(true);
  f.windows->set_bounds("settings", 0, 0, 1710, 1200);
  f.windows->set_flag("settings", kFlagMinimized, true);
  show_settings_window(*f.desktop);
  auto w = f.windows->get("settings");
  // The top edge is 90 and the same gap of 18 stays free at the bottom, so the wanted height of
  // 1200 is cut to 1080 - 108 = 972. The width of 1710 fits, is kept, and is centred at 105.
  EXPECT_EQ(w->y, 72 + 18);
  EXPECT_EQ(w->x, (1920 - 1710) / 2);
  EXPECT_EQ(w->height, 1080 - (90 + 18));
  EXPECT_TRUE(w->visible);
  EXPECT_TRUE(w->focused);
  EXPECT_FALSE(w->flags.at(std::string(kFlagMinimized)));
  // at() throws for a flag that is not in the map, so this asks for a stored false and not merely
  // for a missing entry.
  EXPECT_FALSE(w->flags.at(std::string(kFlagWebviewRest)));
}

TEST(WorkspaceWindow, ShowsCentredAndAnnouncesIt) {
  DesktopFixture f;
  f.windows->set_bounds("workspace", 1900, 10, 1180, 780);  // overlaps the right edge
  show_workspace_window(*f.desktop);
  auto w = f.windows->get("workspace");
  // The right edge would be 1900 + 1180 = 3080, past 1920, so the window is moved to 370, 150.
  EXPECT_EQ(w->x, (1920 - 1180) / 2);
  EXPECT_EQ(w->y, (1080 - 780) / 2);
  EXPECT_TRUE(w->focused);
  // The order counts here: the visibility event comes before the one addressed to the island.
  EXPECT_EQ(f.event_names(), (std::vector<std::string>{"workspace-visible", "island:workspace-opened"}));
  EXPECT_EQ(f.events()[0].second, Json(true));
  // Wholly on the display: it stays.
  f.windows->set_bounds("workspace", 10, 20, 1180, 780);
  show_workspace_window(*f.desktop);
  EXPECT_EQ(f.windows->get("workspace")->x, 10);
}

TEST(WorkspaceWindow, MissingWindowIsLogged) {
  auto labels = std::vector<std::string>{"island", "settings"};
  // The callback swaps in a registry holding just these labels, which is how a test makes a window
  // missing.
  DesktopFixture f(settings::default_settings(), [&](DesktopParts& p) { p.windows = std::make_shared<shell::Windows>(labels); });
  show_workspace_window(*f.desktop);
  show_settings_window(*f.desktop);
  EXPECT_NE(read_log(f).find("workspace window missing"), std::string::npos);
  EXPECT_EQ(read_log(f).find("settings window missing"), std::string::npos);
  // No event may claim that a workspace is visible when there is no window to show, and showing
  // the settings window announces nothing either.
  EXPECT_TRUE(f.events().empty());
}

TEST(IslandVisibility, HidingAndShowingIsSavedAndAnnounced) {
  DesktopFixture f;
  auto& d = *f.desktop;
  d.island().collapsed.store(false);
  // Polling is switched on first, so that finding it off below can only come from the hide.
  d.island().set_polling(true);
  auto hidden = set_island_visibility(d, false);
  ASSERT_TRUE(hidden.ok()) << hidden.error().message;
  EXPECT_FALSE(hidden->island_visible);
  // Reads the file again instead of the cache, which proves the change was written and not just
  // held in memory.
  EXPECT_FALSE(settings::load_settings().island_visible);
  EXPECT_FALSE(f.windows->get("island")->visible);
  EXPECT_TRUE(f.windows->get("island")->flags.at(std::string(kFlagWebviewRest)));
  EXPECT_FALSE(d.island().polling());
  EXPECT_TRUE(island_hidden(d));

  // Shown while collapsed: visible, awake, but the poll stays off.
  d.island().collapsed.store(true);
  d.island().click_through.store(true);
  // Click-through is kept both in the island state and on the window record. Showing has to clear
  // both, or the island would be visible while clicks still passed through it.
  f.windows->set_ignore_cursor("island", true);
  ASSERT_TRUE(set_island_visibility(d, true).ok());
  auto w = f.windows->get("island");
  EXPECT_TRUE(w->visible);
  EXPECT_FALSE(w->ignore_cursor);
  EXPECT_FALSE(w->flags.at(std::string(kFlagWebviewRest)));
  EXPECT_FALSE(d.island().click_through.load());
  EXPECT_FALSE(d.island().polling());
  EXPECT_EQ(f.count("settings-changed"), 2);
}

TEST(IslandVisibility, FailedSaveChangesNothing) {
  DesktopFixture f;
  break_settings_writes(f);
  auto r = set_island_visibility(*f.desktop, false);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "Could not save settings.");
  EXPECT_TRUE(f.shared->settings().island_visible);
  // The save comes before any window work. An empty operation list shows that nothing was hidden
  // and then put back, and the cached setting keeps its old value too.
  EXPECT_TRUE(f.windows->operations().empty());
  EXPECT_TRUE(f.events().empty());
}

TEST(IslandVisibility, ShowHiddenIslandReportsWhetherItWasHidden) {
  auto s = settings::default_settings();
  s.island_visible = false;
  DesktopFixture f(s);
  EXPECT_TRUE(show_hidden_island(*f.desktop));
  EXPECT_TRUE(f.shared->settings().island_visible);
  EXPECT_TRUE(f.windows->get("island")->visible);
  EXPECT_FALSE(show_hidden_island(*f.desktop));
  // Hidden, and the save fails: still reported as hidden, and logged.
  auto s2 = f.shared->settings();
  s2.island_visible = false;
  // Only the shared setting changes here; the window record is still visible from the earlier
  // show. The answer therefore follows the setting, not the window.
  f.shared->store(s2);
  break_settings_writes(f);
  EXPECT_TRUE(show_hidden_island(*f.desktop));
  EXPECT_NE(read_log(f).find("island could not be shown: Could not save settings."), std::string::npos);
}

TEST(Snooze, LengthIsClampedToFiveToThreeHundredSeconds) {
  // Both bounds are inclusive: 5 and 300 come back unchanged, 0 is raised to 5 and 301 is lowered
  // to 300.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {{0, 5}, {5, 5}, {6, 6}, {300, 300}, {301, 300}, {1000, 300}};
  for (auto [asked, got] : cases) EXPECT_EQ(snooze_seconds(asked), got) << asked;
}

TEST(Snooze, OnlyTheLatestTimerBringsTheIslandBack) {
  DesktopFixture f;
  auto& d = *f.desktop;
  // Window records start hidden, so without this show the check after the snooze starts would pass
  // even if the snooze hid nothing.
  f.windows->show("island");
  start_island_snooze(d, 60);  // 60 ms here
  EXPECT_FALSE(f.windows->get("island")->visible);
  start_island_snooze(d, 10);
  ASSERT_TRUE(f.eventually([&] { return f.count("island:island-snooze-ended") == 1; }));
  // Checked without a further wait once the event has arrived, so the window has to be shown
  // before the event is sent.
  EXPECT_TRUE(f.windows->get("island")->visible);
  std::this_thread::sleep_for(90ms);  // the first timer has fired by now, and did nothing
  EXPECT_EQ(f.count("island:island-snooze-ended"), 1);
  // The generation stands at 3 after two starts and one completed expiry. A timer belonging to an
  // older generation must leave the island alone.
  EXPECT_EQ(d.island().snooze_generation.load(), 3u);
}

TEST(Snooze, CancelEndsTheTimerAndRespectsTheSetting) {
  auto s = settings::default_settings();
  s.island_visible = false;
  DesktopFixture f(s);
  auto& d = *f.desktop;
  start_island_snooze(d, 5);
  cancel_island_snooze(d);
  // Eight times the 5 ms snooze, long enough for a timer that ignored the cancel to show itself.
  std::this_thread::sleep_for(40ms);
  // Cancelling does not override the saved choice: the island stays hidden because island_visible
  // is false.
  EXPECT_FALSE(f.windows->get("island")->visible);
  EXPECT_EQ(f.count("island:island-snooze-ended"), 0);

  // Visible by the setting: a cancel shows it again at once.
  auto v = f.shared->settings();
  v.island_visible = true;
  f.shared->store(v);
  // Takes 300 ms here, so the visible island checked below comes from the cancel and not from the
  // timer running out.
  start_island_snooze(d, 300);
  d.island().click_through.store(true);
  cancel_island_snooze(d);
  EXPECT_TRUE(f.windows->get("island")->visible);
  EXPECT_FALSE(d.island().click_through.load());
}

TEST(Snooze, ExpiryWhileHiddenBySettingStillTellsTheIsland) {
  DesktopFixture f;
  // The 50 ms leave time to store the hidden setting before the timer fires, since the setting has
  // to be read at expiry and not at the start.
  start_island_snooze(*f.desktop, 50);
  auto s = f.shared->settings();
  s.island_visible = false;
  f.shared->store(s);
  ASSERT_TRUE(f.eventually([&] { return f.count("island:island-snooze-ended") == 1; }));
  EXPECT_FALSE(f.windows->get("island")->visible);
}

TEST(Stealth, ExcludesThreeWindowsAndUndoesOnAMissingOne) {
  DesktopFixture f;
  ASSERT_TRUE(apply_stealth_mode(*f.desktop, true).ok());
  for (auto label : {"island", "settings", "transcript"}) EXPECT_TRUE(f.windows->get(label)->capture_excluded) << label;
  EXPECT_FALSE(f.windows->get("workspace")->capture_excluded);

  auto labels = std::vector<std::string>{"island", "settings", "workspace"};
  DesktopFixture g(settings::default_settings(), [&](DesktopParts& p) { p.windows = std::make_shared<shell::Windows>(labels); });
  auto r = apply_stealth_mode(*g.desktop, true);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "transcript window is not available.");
  // Failure is all or nothing: the two windows that do exist must not stay excluded when the
  // transcript is missing.
  EXPECT_FALSE(g.windows->get("island")->capture_excluded);
  EXPECT_FALSE(g.windows->get("settings")->capture_excluded);
}

TEST(Stealth, RestoreFailureKeepsStealthOffInTheCache) {
  auto s = settings::default_settings();
  s.stealth_mode = true;
  auto labels = std::vector<std::string>{"island", "workspace", "transcript"};
  DesktopFixture f(s, [&](DesktopParts& p) { p.windows = std::make_shared<shell::Windows>(labels); });
  // Two failures are combined: the settings window is missing, so stealth cannot be applied, and
  // the file cannot be written, so turning the setting off cannot be saved. The cache must still
  // say off, because it has to match what the windows really do, and the log reports both
  // failures.
  break_settings_writes(f);
  restore_stealth(*f.desktop);
  EXPECT_FALSE(f.shared->settings().stealth_mode);
  EXPECT_NE(read_log(f).find("Stealth could not be restored: settings window is not available."), std::string::npos);
  EXPECT_NE(read_log(f).find("Stealth stays on in the settings file: "), std::string::npos) << read_log(f);
  EXPECT_EQ(f.count("settings-changed"), 0);
}

TEST(RuntimeWindows, BuiltHiddenCentredWithTheirFlags) {
  DesktopFixture f;
  ASSERT_TRUE(build_runtime_windows(*f.desktop).ok());
  auto settings_window = f.windows->get("settings");
  EXPECT_FALSE(settings_window->visible);
  EXPECT_EQ(settings_window->width, 1140);
  // At scale 1.0 the window is 1140 wide, which centres it at 390.
  EXPECT_EQ(settings_window->x, (1920 - 1140) / 2);
  EXPECT_TRUE(settings_window->flags.at(std::string("resizable")));
  auto login = f.windows->get("secure-login");
  EXPECT_TRUE(login->always_on_top);
  // The login window is excluded from capture as soon as it is built, with no call to
  // apply_stealth_mode in this test.
  EXPECT_TRUE(login->capture_excluded);
  for (auto flag : {"resizable", "minimizable", "maximizable", "decorations"}) EXPECT_FALSE(login->flags.at(std::string(flag))) << flag;
  // Pins the exact length of the argument string, so any edit that changes the length has to be
  // made here as well.
  EXPECT_EQ(kBrowserArgs.size(), 105u);
  EXPECT_EQ(runtime_window_specs()[0].title, "Settings \u2014 Quonvelli");
}

TEST(RuntimeWindows, OnlyAMissingSettingsWindowIsSurvivable) {
  auto without_settings = std::vector<std::string>{"island", "workspace", "transcript", "secure-login"};
  DesktopFixture f(settings::default_settings(),
                   [&](DesktopParts& p) { p.windows = std::make_shared<shell::Windows>(without_settings); });
  ASSERT_TRUE(build_runtime_windows(*f.desktop).ok());
  EXPECT_NE(read_log(f).find("settings window failed: The settings window could not be created."), std::string::npos);
  // The login window still gets its size, which shows that building goes on after the settings
  // window fails. A missing workspace below ends the build with an error instead.
  EXPECT_EQ(f.windows->get("secure-login")->width, 400);

  auto without_workspace = std::vector<std::string>{"island", "settings", "transcript", "secure-login"};
  DesktopFixture g(settings::default_settings(),
                   [&](DesktopParts& p) { p.windows = std::make_shared<shell::Windows>(without_workspace); });
  auto r = build_runtime_windows(*g.desktop);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The workspace window could not be created.");
}

TEST(RuntimeWindows, LoadedPageOfAHiddenWindowRests) {
  DesktopFixture f;
  rest_hidden_page(*f.desktop, "transcript");
  EXPECT_TRUE(f.windows->get("transcript")->flags.at(std::string(kFlagWebviewRest)));
  f.windows->show("workspace");
  rest_hidden_page(*f.desktop, "workspace");
  // Uses contains because a visible window's flag is not written at all, not even as false.
  EXPECT_FALSE(f.windows->get("workspace")->flags.contains(kFlagWebviewRest));
}

TEST(IslandPreparation, HiddenIslandStaysRestedAndExpanded) {
  DesktopFixture f;
  auto& d = *f.desktop;
  prepare_island(d, "primary", false);
  auto w = f.windows->get("island");
  EXPECT_FALSE(w->visible);
  EXPECT_TRUE(w->flags.at(std::string(kFlagWebviewRest)));
  EXPECT_TRUE(w->flags.at(std::string(kFlagNoActivate)));
  EXPECT_TRUE(w->flags.at(std::string(kFlagToolWindow)));
  // Even a hidden island gets its expanded bounds, so the later show does not start from a stale
  // size.
  EXPECT_EQ(w->width, 720);
  EXPECT_FALSE(d.island().collapsed.load());
  EXPECT_FALSE(d.island().polling());
  prepare_island(d, "primary", true);
  EXPECT_TRUE(f.windows->get("island")->visible);
  // Polling starts because the island is now both visible and expanded; either condition alone
  // leaves it off.
  EXPECT_TRUE(d.island().polling());
}

}  // namespace
}  // namespace qv::shell::desktop
