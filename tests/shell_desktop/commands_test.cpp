// The island and window commands through the dispatcher, and their window refusals over
// the real IPC.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "app/ipc/commands.h"
#include "app/shell/desktop/commands.h"
#include "app/ipc/server.h"
#include "tests/shell_desktop/desktop_fixture.h"
#include "tests/support/ws_client.h"

namespace qv::shell::desktop {
namespace {

using testing::display;
using testing::DesktopFixture;

// Connects a fixture to a command registry and state so that a test can call commands by name
// without a server. It keeps a reference to the fixture and a bare view of its desktop, so it has
// to be declared after the fixture.
struct Commands {
  explicit Commands(DesktopFixture& f) : fixture(f) {
    register_commands(registry);
    EXPECT_TRUE(registry.status().ok());
    // The fixture owns the desktop, while the state registry wants a shared pointer; the empty
    // deleter keeps it from being destroyed twice.
    desktop = std::shared_ptr<Desktop>(f.desktop.get(), [](Desktop*) {});
    EXPECT_TRUE(state.manage(desktop).ok());
  }
  // Dispatches one command as if the named window had sent it, and blocks until the command
  // answers. The caller defaults to "settings", so tests of window refusals must pass another
  // label.
  ipc::Answer call(std::string command, Json args = Json::object(), std::string window = "settings") {
    std::promise<ipc::Answer> answer;
    // The responder refers to the promise on this stack frame, which is sound only because the
    // function waits for the answer before it returns. The command name is copied, not moved,
    // since the failure message below still needs it.
    ipc::Invocation inv{.command = command, .body = std::move(args), .window = std::move(window),
                          .respond = ipc::Responder([&](ipc::Answer a) { answer.set_value(std::move(a)); })};
    ipc::DispatchContext ctx{&state, &fixture.sink, &fixture.runtime};
    EXPECT_TRUE(ipc::dispatch(registry, std::move(inv), ctx)) << command;
    return answer.get_future().get();
  }
  DesktopFixture& fixture;
  ipc::CommandRegistry registry;
  ipc::StateRegistry state;
  std::shared_ptr<Desktop> desktop;
};

TEST(AvailableDisplays, KeysAndRelationsToTheMainDisplay) {
  DesktopFixture f;
  // Covers the naming and direction rules. A name used once is enough for an id, while the two LG
  // and the two unnamed displays also need their position. The display at (-1000, -1000) touches
  // the main one only at a corner and counts as left. The one at (320, 180) has its centre at (320
  // + 640, 180 + 360) = (960, 540), exactly the main centre, and counts as right.
  f.displays->set_displays({display("DP-1", 0, 0, 1920, 1080, 1.0, true), display("DP-2", 1920, 0, 1920, 1080),
                            display("LG", -1000, -1000, 1000, 1000), display("LG", 320, 180, 1280, 720),
                            display("", 0, 1080, 1920, 1080), display("", 0, -1080, 1920, 1080)});
  Commands c(f);
  auto answer = c.call("available_displays");
  ASSERT_TRUE(answer.ok());
  // Compared as text, so the order of the entries and of the keys within each entry is checked
  // too.
  EXPECT_EQ(answer->dump(),
            OrderedJson::parse(R"js([
      {"id":"display:DP-1","label":"Display 1 — Main (1920 × 1080)"},
      {"id":"display:DP-2","label":"Display 2 — Right of main (1920 × 1080)"},
      {"id":"display:LG@-1000,-1000","label":"Display 3 — Left of main (1000 × 1000)"},
      {"id":"display:LG@320,180","label":"Display 4 — Right of main (1280 × 720)"},
      {"id":"display:unknown@0,1080","label":"Display 5 — Below main (1920 × 1080)"},
      {"id":"display:unknown@0,-1080","label":"Display 6 — Above main (1920 × 1080)"}])js")
                .dump());
}

TEST(AvailableDisplays, NoPrimaryMeansConnectedAndAFailureAnEmptyList) {
  DesktopFixture f;
  f.displays->set_displays({display("A", 0, 0, 800, 600)});
  // With no primary display there is nothing to be left or right of, so the label says "Connected"
  // instead.
  EXPECT_EQ(available_displays(*f.desktop),
            (std::vector<DisplayEntry>{{"display:A", "Display 1 \u2014 Connected (800 \u00d7 600)"}}));
  f.displays->fail_displays("no server");
  Commands c(f);
  // A failed display read is not passed on as an error: the command still succeeds, with an empty
  // array.
  EXPECT_EQ(c.call("available_displays")->dump(), "[]");
}

TEST(IslandCommands, CollapseRepositionsAndStopsThePoll) {
  DesktopFixture f;
  Commands c(f);
  auto& d = *f.desktop;
  // Starts from expanded and polling, so that the collapse has something to change in both.
  d.island().collapsed.store(false);
  d.island().set_polling(true);
  ASSERT_TRUE(c.call("set_collapsed", {{"collapsed", true}}, "island").ok());
  EXPECT_TRUE(d.island().collapsed.load());
  EXPECT_FALSE(d.island().polling());
  EXPECT_EQ(f.windows->get("island")->width, 240);
  ASSERT_TRUE(c.call("set_collapsed", {{"collapsed", false}}, "island").ok());
  EXPECT_TRUE(d.island().polling());
  EXPECT_EQ(f.windows->get("island")->width, 720);
  // Expanded but hidden by the setting: no poll.
  auto s = f.shared->settings();
  s.island_visible = false;
  // settings() gave a copy, so the change to the field has no effect until it is stored.
  f.shared->store(s);
  ASSERT_TRUE(c.call("set_collapsed", {{"collapsed", false}}, "island").ok());
  EXPECT_FALSE(d.island().polling());

  ASSERT_TRUE(c.call("set_island_rect", {{"x", 1.5}, {"y", 2}, {"width", 300}, {"height", -4}}, "island").ok());
  // The negative height is kept as sent; the command neither clamps nor rejects it.
  EXPECT_EQ(d.island().rect(), (IslandRect{1.5, 2, 300, -4}));
  auto missing = c.call("set_island_rect", {{"x", 1}, {"y", 2}, {"width", 3}}, "island");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message, ipc::missing_argument_error("set_island_rect", "height"));
}

TEST(IslandCommands, RepositionPlacesOnlyVisibleWindows) {
  DesktopFixture f;
  Commands c(f);
  // Both windows are parked at the same far position and only the workspace is shown, so
  // visibility alone explains why one moves and the other does not.
  f.windows->set_bounds("settings", 5000, 5000, 800, 600);
  f.windows->set_bounds("workspace", 5000, 5000, 800, 600);
  f.windows->show("workspace");
  ASSERT_TRUE(c.call("reposition").ok());
  // Centred across the 1920 pixel display: (1920 - 800) / 2 = 560.
  EXPECT_EQ(f.windows->get("workspace")->x, (1920 - 800) / 2);
  EXPECT_EQ(f.windows->get("settings")->x, 5000);
  EXPECT_EQ(f.windows->get("island")->x, (1920 - 240) / 2);  // still collapsed from creation
}

TEST(IslandCommands, FocusWindowSwitchesNoActivate) {
  DesktopFixture f;
  Commands c(f);
  ASSERT_TRUE(c.call("focus_window", {{"focused", true}}, "island").ok());
  // Focusing has to clear the flag as well, since a window marked no-activate is not meant to take
  // focus. The lookup throws if the flag was never recorded.
  EXPECT_FALSE(f.windows->get("island")->flags.at(std::string(kFlagNoActivate)));
  EXPECT_TRUE(f.windows->get("island")->focused);
  ASSERT_TRUE(c.call("focus_window", {{"focused", false}}, "island").ok());
  EXPECT_TRUE(f.windows->get("island")->flags.at(std::string(kFlagNoActivate)));
}

TEST(IslandCommands, SnoozeAndCancel) {
  DesktopFixture f;
  Commands c(f);
  f.windows->show("island");
  ASSERT_TRUE(c.call("snooze_island", {{"seconds", 0}}, "island").ok());
  EXPECT_FALSE(f.windows->get("island")->visible);
  // The snooze ends on its own, outside this call, so the test waits for the event before it looks
  // at the window again.
  ASSERT_TRUE(f.eventually([&] { return f.count("island:island-snooze-ended") == 1; }));
  EXPECT_TRUE(f.windows->get("island")->visible);
  ASSERT_TRUE(c.call("snooze_island", {{"seconds", 200}}, "island").ok());
  // With 200 seconds still to run, only the cancellation can explain why the island is visible on
  // the next line.
  ASSERT_TRUE(c.call("cancel_snooze_island", Json::object(), "island").ok());
  EXPECT_TRUE(f.windows->get("island")->visible);
  EXPECT_FALSE(c.call("snooze_island", {{"seconds", -1}}, "island").ok());
}

TEST(WindowCommands, IslandVisibilityOnlyFromSettingsOrWorkspace) {
  DesktopFixture f;
  Commands c(f);
  // The island is in the list: it may not hide itself, although it may change Stealth in the test
  // below.
  for (auto window : {"island", "transcript", "secure-login"}) {
    auto r = c.call("set_island_visible", {{"visible", false}}, window);
    ASSERT_FALSE(r.ok()) << window;
    EXPECT_EQ(r.error().message, "Only Settings can show or hide the island.");
  }
  EXPECT_TRUE(f.shared->settings().island_visible);
  auto r = c.call("set_island_visible", {{"visible", false}}, "workspace");
  ASSERT_TRUE(r.ok());
  // The answer is the whole settings record, with camelCase keys, so the caller sees the new state
  // without asking again.
  EXPECT_EQ((*r)["islandVisible"], false);
  EXPECT_EQ(r->begin().key(), "checkins");  // the record in its own key order
}

TEST(WindowCommands, StealthRefusalsSameValueAndMissingWindow) {
  DesktopFixture f;
  Commands c(f);
  for (auto window : {"transcript", "secure-login"}) {
    auto r = c.call("set_stealth_mode", {{"enabled", true}}, window);
    ASSERT_FALSE(r.ok()) << window;
    EXPECT_EQ(r.error().message, "Only the island or Settings can change Stealth.");
  }
  // The current value: the record back, no window touched, no file written.
  auto same = c.call("set_stealth_mode", {{"enabled", false}}, "island");
  ASSERT_TRUE(same.ok());
  // The missing file shows that an unchanged value returns before the save, and the empty event
  // list that nobody was notified.
  EXPECT_FALSE(std::filesystem::exists(f.dirs.data() / "settings.json"));
  EXPECT_TRUE(f.events().empty());

  auto on = c.call("set_stealth_mode", {{"enabled", true}}, "settings");
  ASSERT_TRUE(on.ok());
  EXPECT_EQ((*on)["stealthMode"], true);
  // Reads the settings back from disk, which proves that the change was saved and not merely held
  // in memory.
  EXPECT_TRUE(settings::load_settings().stealth_mode);
  EXPECT_TRUE(f.windows->get("transcript")->capture_excluded);
  EXPECT_EQ(f.count("settings-changed"), 1);

  auto labels = std::vector<std::string>{"island", "settings", "workspace"};
  // The callback swaps in a window set without "transcript" before the desktop is built from the
  // parts. The labels are captured by reference and so must be declared first.
  DesktopFixture g(settings::default_settings(), [&](DesktopParts& p) { p.windows = std::make_shared<shell::Windows>(labels); });
  Commands cg(g);
  auto r = cg.call("set_stealth_mode", {{"enabled", true}}, "workspace");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "transcript window is not available.");
  // The island exists, yet it stays unchanged: one missing window makes the command fail with no
  // window left half switched.
  EXPECT_FALSE(g.windows->get("island")->capture_excluded);
  EXPECT_FALSE(g.shared->settings().stealth_mode);
}

TEST(WindowCommands, StealthSaveFailureUndoesTheWindows) {
  DesktopFixture f;
  Commands c(f);
  std::filesystem::create_directories(f.dirs.data().parent_path());
  // Puts a plain file where the data folder belongs, so the settings file cannot be created inside
  // it and the save fails.
  std::ofstream(f.dirs.data()) << "x";
  auto r = c.call("set_stealth_mode", {{"enabled", true}}, "settings");
  ASSERT_FALSE(r.ok());
  // Only the prefix is compared, because the rest of the message describes the underlying error.
  EXPECT_TRUE(r.error().message.starts_with("Could not save Stealth: ")) << r.error().message;
  // Both the window and the shared settings must be back at their old values, or the screen state
  // would disagree with what is stored.
  EXPECT_FALSE(f.windows->get("island")->capture_excluded);
  EXPECT_FALSE(f.shared->settings().stealth_mode);
}

TEST(WindowCommands, RefusalsOverTheRealIpc) {
  DesktopFixture f;
  Commands c(f);
  auto ipc = ipc::IpcServer::start(f.runtime, c.registry, c.state);
  ASSERT_TRUE(ipc.ok()) << ipc.error().message;
  // The token ties a connection to its window. The calls below name no window, so the refusals
  // show that the server works out the caller from the token.
  auto island = test::WsClient::connect((*ipc)->port(), *(*ipc)->token("island"));
  auto transcript = test::WsClient::connect((*ipc)->port(), *(*ipc)->token("transcript"));
  ASSERT_TRUE(island.ok() && transcript.ok());
  EXPECT_EQ((*island)->call("set_island_visible", {{"visible", false}})["error"],
            "Only Settings can show or hide the island.");
  EXPECT_EQ((*transcript)->call("set_stealth_mode", {{"enabled", true}})["error"],
            "Only the island or Settings can change Stealth.");
  // A command with nothing to return answers with a null "ok"; the next line checks that its
  // numbers did reach the desktop.
  EXPECT_EQ((*island)->call("set_island_rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}})["ok"], nullptr);
  EXPECT_EQ(f.desktop->island().rect(), (IslandRect{1, 2, 3, 4}));
  (*ipc)->stop();
}

}  // namespace
}  // namespace qv::shell::desktop
