// The desktop against a real X server (an Xvfb per test): the cursor poll follows the XTest
// pointer, rests on the pointer watch while the pointer is still, and a shortcut press
// through XTest reaches the island as its tray event.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "app/async/runtime.h"
#include "app/core/files.h"
#include "app/platform/pointer_activity.h"
#include "app/platform/x11_test_input.h"
#include "app/shell/desktop/cursor_poll.h"
#include "app/shell/desktop/shortcuts.h"
#include "app/shell/desktop/start.h"
#include "app/shell/desktop/tray.h"
#include "tests/shell_desktop/desktop_fixture.h"
#include "tests/support/recording_sink.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace qv::shell::desktop {
namespace {

using namespace std::chrono_literals;

using test::Xvfb;


bool eventually(const std::function<bool()>& pred) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return pred();
}

struct Started {
  explicit Started(const std::string& display) : runtime(2, 1) {
    windows = std::make_shared<shell::Windows>();
    shared = std::make_shared<settings::Shared>(settings::default_settings());
    DesktopStartOptions options;
    options.x_display = display.c_str();
    auto started = start_desktop(state, runtime, loop, sink, windows, shared, options);
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error().message);
    if (started.ok()) handle = std::move(started).value();
  }
  ~Started() {
    handle.reset();
    runtime.stop();
  }
  std::vector<std::pair<std::string, Json>> events() {
    std::lock_guard lock(sink.mu);
    return sink.events;
  }
  bool saw(const std::string& name, const Json& payload) {
    for (const auto& e : events())
      if (e.first == name && e.second == payload) return true;
    return false;
  }

  test::TempAppDirs dirs;
  AsyncRuntime runtime;
  MainLoop loop;
  test::RecordingSink sink;
  ipc::StateRegistry state;
  std::shared_ptr<shell::Windows> windows;
  std::shared_ptr<settings::Shared> shared;
  std::unique_ptr<DesktopHandle> handle;
};

TEST(DesktopX11, CursorPollFollowsThePointer) {
  START_XVFB(x);
  Started s(x.name());
  ASSERT_TRUE(s.handle);
  // The island sits centred at the top of the 1920 x 1080 screen.
  auto island = s.windows->get("island");
  EXPECT_EQ(island->x, (1920 - 720) / 2);
  EXPECT_EQ(island->width, 720);
  EXPECT_TRUE(island->visible);
  EXPECT_EQ(s.state.find<Desktop>(), s.handle->desktop.get());
  EXPECT_EQ(s.handle->desktop->tray().label("open"), "Open Quonvelli");

  platform::testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.move_pointer(600 + 123, 45));
  ASSERT_TRUE(eventually([&] { return s.saw("cursor", Json{{"x", 123.0}, {"y", 45.0}}); }));
  // Away from the island's rectangle the window lets the mouse through.
  s.handle->desktop->island().store_rect(IslandRect{200, 0, 320, 60});
  ASSERT_TRUE(input.move_pointer(600 + 10, 500));
  ASSERT_TRUE(eventually([&] { return s.windows->get("island")->ignore_cursor; }));
  ASSERT_TRUE(input.move_pointer(600 + 300, 30));
  ASSERT_TRUE(eventually([&] { return !s.windows->get("island")->ignore_cursor; }));
}

// The X11 display source, counting the pointer reads.
class CountedSource final : public platform::DisplaySource {
 public:
  explicit CountedSource(const std::string& display) : inner_(platform::open_x11_display_source(display.c_str())) {}
  Result<std::vector<platform::DisplayInfo>> displays() override { return inner_->displays(); }
  std::optional<platform::PointerState> pointer() override {
    ++reads;
    return inner_->pointer();
  }
  bool reachable() override { return inner_->reachable(); }
  std::atomic<int> reads{0};

 private:
  std::unique_ptr<platform::DisplaySource> inner_;
};

// The poll over the X11 source with the X11 pointer watch, the island window at the top-left
// corner with its rectangle at (0, 480) 60 x 60 and the pointer still at (610, 500), away from it.
struct RestingPoll {
  explicit RestingPoll(const std::string& display)
      : source(std::make_shared<CountedSource>(display)), f({}, [&](DesktopParts& parts) {
          parts.displays = source;
          parts.pointer = x11_pointer_watches(display);
        }) {
    f.windows->set_bounds("island", 0, 0, 720, 640);
    f.desktop->island().store_rect(IslandRect{0, 480, 60, 60});
    f.desktop->island().collapsed.store(false);
    poll = CursorPoll::start(*f.desktop);
    f.desktop->island().set_polling(true);
  }
  ~RestingPoll() { poll->stop(); }
  bool lets_the_mouse_through() { return f.windows->get("island")->ignore_cursor; }
  // Whether the poll reads the pointer at most once in 200 ms, soon.
  bool rests() {
    return f.eventually(
        [&] {
          const int before = source->reads.load();
          std::this_thread::sleep_for(200ms);
          return source->reads.load() - before <= 1;
        },
        5s);
  }
  // Returns right after a pass of the poll, the start of a long wait when it rests.
  void after_a_pass() {
    const int before = source->reads.load();
    f.eventually([&] { return source->reads.load() > before; }, 5s);
  }

  std::shared_ptr<CountedSource> source;
  testing::DesktopFixture f;
  std::unique_ptr<CursorPoll> poll;
};

// While the pointer is still the poll takes the long wait, yet what would change its
// decision reaches it well before that wait ends: the pointer moving onto the island, a new
// rectangle under the pointer, the island window moving under it.
TEST(DesktopX11, ARestingPollStillAnswersAtOnce) {
  START_XVFB(x);
  platform::testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  struct Case {
    const char* name;
    std::function<void(RestingPoll&)> act;
  };
  const Case cases[] = {
      {"the pointer moves onto the island", [&](RestingPoll&) { ASSERT_TRUE(input.move_pointer(30, 500)); }},
      {"a new rectangle under the pointer",
       [](RestingPoll& p) { p.f.desktop->island().store_rect(IslandRect{600, 480, 60, 60}); }},
      {"the island window moves under the pointer",
       [](RestingPoll& p) { reposition_island(*p.f.desktop, "primary", false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(input.move_pointer(610, 500));
    RestingPoll p(x.name());
    ASSERT_TRUE(p.f.eventually([&] { return p.lets_the_mouse_through(); }));
    ASSERT_TRUE(p.poll->watched());
    EXPECT_TRUE(p.rests());
    p.after_a_pass();
    const auto began = std::chrono::steady_clock::now();
    c.act(p);
    // Far below the long wait.
    EXPECT_TRUE(p.f.eventually([&] { return !p.lets_the_mouse_through(); }, 300ms));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 300ms);
  }
}

TEST(DesktopX11, ShortcutPressReachesTheIsland) {
  START_XVFB(x);
  Started s(x.name());
  ASSERT_TRUE(s.handle);
  platform::testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  // The default toggleIsland shortcut, Ctrl+Shift+N.
  ASSERT_TRUE(input.press_chord(platform::KeyChord{.ctrl = true, .shift = true, .key = "N"}));
  ASSERT_TRUE(eventually([&] { return s.saw("island:tray", Json("toggle")); }));
  // The talk shortcut, Ctrl+Alt+Shift+Space.
  ASSERT_TRUE(input.press_chord(platform::KeyChord{.ctrl = true, .alt = true, .shift = true, .key = "Space"}));
  ASSERT_TRUE(eventually([&] { return s.saw("island:talk-shortcut", Json(nullptr)); }));
}

TEST(DesktopX11, WithoutADisplayItStillStarts) {
  test::ScopedEnv no_display("DISPLAY", std::nullopt);
  Started s(":");  // an unreachable display name
  ASSERT_TRUE(s.handle);
  EXPECT_TRUE(s.handle->desktop->tray().icon().has_value());
  ASSERT_NE(s.handle->desktop->shortcuts(), nullptr);
  EXPECT_FALSE(s.handle->desktop->shortcuts()->available());
  auto log = read_file(s.dirs.local() / "quonvelli.log");
  ASSERT_TRUE(log.ok());
  EXPECT_EQ(log->find("unavailable"), std::string::npos);
  // One line from the platform layer, none from the shortcuts.
  std::size_t lines = 0;
  for (char c : *log) lines += c == '\n';
  EXPECT_EQ(lines, 1u) << *log;
}

}  // namespace
}  // namespace qv::shell::desktop
