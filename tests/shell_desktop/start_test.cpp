// The start function over scripted displays: what setup leaves behind, and the failures
// that stop it.
#include <gtest/gtest.h>

#include "app/shell/desktop/cursor_poll.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/desktop/start.h"
#include "app/shell/desktop/tray.h"
#include "tests/shell_desktop/desktop_fixture.h"

namespace qv::shell::desktop {
namespace {

using namespace std::chrono_literals;
using testing::display;

// The start's pause routine, recording what the tray asked of it.
struct StartRigPause : PauseEverything {
  explicit StartRigPause(std::vector<bool>& asked) : asked(asked) {}
  Result<bool> pause_everything(bool paused, ipc::EventSink&) override {
    asked.push_back(paused);
    return paused;
  }
  std::vector<bool>& asked;
};

// Puts the windows, the settings and the pause routine into the state registry first; start() then
// passes null for the windows and settings arguments, so setup has to find them there. A test may
// change the displays or the pointer between construction and start().
struct StartRig {
  explicit StartRig(settings::Settings s, std::vector<std::string> labels = ipc::window_labels()) : runtime(2, 1) {
    displays = std::make_shared<platform::ScriptedDisplaySource>();
    displays->set_displays({display("DP-1", 0, 0, 2560, 1440, 1.0, true)});
    displays->set_pointer(platform::PointerState{.x = 5, .y = 5});
    EXPECT_TRUE(state.manage(std::make_shared<shell::Windows>(labels)).ok());
    EXPECT_TRUE(state.manage(std::make_shared<settings::Shared>(std::move(s))).ok());
    EXPECT_TRUE(state.manage<PauseEverything>(std::make_shared<StartRigPause>(pauses)).ok());
  }
  // The desktop goes before the runtime stops. Left to member destruction, the handle would still
  // be alive while runtime.stop() runs.
  ~StartRig() {
    handle.reset();
    runtime.stop();
  }
  Result<void> start() {
    DesktopStartOptions options;
    options.displays = displays;
    options.open_shortcuts = false;
    auto started = start_desktop(state, runtime, loop, sink, nullptr, nullptr, options);
    // On failure the handle stays null and the destructor's reset does nothing, so a test can drop
    // a rig whose start was refused.
    if (!started) return std::move(started).error();
    handle = std::move(started).value();
    return {};
  }
  shell::Windows& windows() { return *state.find<shell::Windows>(); }
  // The poll thread may be sending while a test counts, hence the lock on the sink's own mutex.
  int count(const std::string& name) {
    std::lock_guard lock(sink.mu);
    int n = 0;
    for (const auto& e : sink.events) n += e.first == name ? 1 : 0;
    return n;
  }

  test::TempAppDirs dirs;
  AsyncRuntime runtime;
  MainLoop loop;
  test::RecordingSink sink;
  ipc::StateRegistry state;
  std::vector<bool> pauses;  // what the tray asked of the start's pause routine
  std::shared_ptr<platform::ScriptedDisplaySource> displays;
  std::unique_ptr<DesktopHandle> handle;
};

TEST(StartDesktop, BuildsTrayWindowsIslandAndPoll) {
  auto s = settings::default_settings();
  s.stealth_mode = true;
  StartRig rig(s);
  ASSERT_TRUE(rig.start().ok());
  auto* desktop = rig.state.find<Desktop>();
  ASSERT_NE(desktop, nullptr);
  EXPECT_EQ(rig.state.find<IslandControl>(), &desktop->island());
  EXPECT_EQ(desktop->tray().icon()->id, "quonvelli");
  EXPECT_EQ(rig.windows().get("workspace")->width, 1180);
  EXPECT_TRUE(rig.windows().get("transcript")->capture_excluded);  // stealth restored
  auto island = rig.windows().get("island");
  EXPECT_TRUE(island->visible);
  // Centred on the primary display: (2560 - 720) / 2 = 920.
  EXPECT_EQ(island->x, (2560 - 720) / 2);
  EXPECT_FALSE(desktop->island().collapsed.load());
  EXPECT_TRUE(desktop->island().polling());
  // The poll thread runs: the first tick reports the pointer.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (rig.count("cursor") == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(2ms);
  // One and not more: the scripted pointer rests at (5, 5), so later ticks have nothing new to
  // report.
  EXPECT_EQ(rig.count("cursor"), 1);
  // The tray's pause-all goes to the pause routine the start was given.
  handle_tray_menu(*desktop, "pause-all");
  // The default setting is not paused, so the tray asks for true.
  EXPECT_EQ(rig.pauses, std::vector<bool>{true});
}

TEST(StartDesktop, DisplayChangeWhilePollingTellsTheIsland) {
  auto s = settings::default_settings();
  s.screen = "cursor";
  StartRig rig(s);
  // L covers x from 0 to 1919 and R from 1920 to 3839. The rig's pointer at x = 5 starts on L, and
  // the later x = 2500 falls on R.
  rig.displays->set_displays({display("L", 0, 0, 1920, 1080, 1.0, true), display("R", 1920, 0, 1920, 1080, 1.5)});
  ASSERT_TRUE(rig.start().ok());
  std::this_thread::sleep_for(650ms);  // past the first display check, which only takes a snapshot
  // Nothing may be sent while the pointer stays on L; otherwise the count of 1 at the end would
  // not prove that the move caused it.
  EXPECT_EQ(rig.count("island:screen-changed"), 0);
  // The pointer goes over to the other display: the resolved display changes.
  rig.displays->set_pointer(platform::PointerState{.x = 2500, .y = 100});
  // The check runs on the poll's own schedule, so the test waits for the event, with 3 s as the
  // limit.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  while (rig.count("island:screen-changed") == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(rig.count("island:screen-changed"), 1);
}

TEST(StartDesktop, MissingWorkspaceStopsTheStartAndHiddenIslandDoesNotPoll) {
  // The label list leaves out "workspace" and keeps the others, so the missing window is the one
  // reason for the refusal.
  StartRig broken(settings::default_settings(), {"island", "settings", "transcript", "secure-login"});
  auto r = broken.start();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message, "The workspace window could not be created.");

  auto s = settings::default_settings();
  s.island_visible = false;
  StartRig hidden(s);
  ASSERT_TRUE(hidden.start().ok());
  EXPECT_FALSE(hidden.windows().get("island")->visible);
  EXPECT_FALSE(hidden.state.find<Desktop>()->island().polling());
  // An absent event can only be shown by waiting. A running poll reports the pointer on its first
  // tick, as the first test relies on.
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(hidden.count("cursor"), 0);
}

}  // namespace
}  // namespace qv::shell::desktop
