// The island cursor poll: one tick as a pure function, the display watch, a tick against
// the window records, and the thread on its real intervals.
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <thread>

#include "app/shell/desktop/cursor_poll.h"
#include "tests/shell_desktop/desktop_fixture.h"

namespace qv::shell::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopFixture;

// An island window at (100, 0) on a display of scale 2, its rectangle at (200, 10) 100 x 40.
TickInput at(double lx, double ly, bool left = false) {
  TickInput in;
  in.window_x = 100;
  in.window_y = 0;
  in.scale = 2.0;
  in.pointer_x = 100 + lx * 2.0;
  in.pointer_y = ly * 2.0;
  in.left_down = left;
  in.rect = IslandRect{200, 10, 100, 40};
  in.click_through = false;
  return in;
}

TEST(PollTick, NearnessHasASixPixelMarginAndNeedsAWidth) {
  struct Case {
    double x, y;
    double width;
    bool click_through_after;
  };
  // Left edge of the rectangle is 200: 194 is near, 193.5 is not.
  const Case cases[] = {
      {194.0, 20, 100, false}, {193.5, 20, 100, true},  {306.0, 20, 100, false}, {306.5, 20, 100, true},
      {250, 4.0, 100, false},  {250, 56.0, 100, false}, {250, 56.5, 100, true},  {250, 20, 0, true},
  };
  for (const auto& c : cases) {
    PollState state;
    TickInput in = at(c.x, c.y);
    in.rect.width = c.width;
    auto out = poll_tick(state, in);
    const bool now = out.set_click_through.value_or(in.click_through);
    EXPECT_EQ(now, c.click_through_after) << c.x << "," << c.y << " width " << c.width;
  }
}

TEST(PollTick, CollapsedIslandTakesTheMouseEverywhere) {
  PollState state;
  TickInput in = at(10, 500);
  in.collapsed = true;
  in.click_through = true;
  auto out = poll_tick(state, in);
  ASSERT_TRUE(out.set_click_through.has_value());
  EXPECT_FALSE(*out.set_click_through);
  // Already taking it: nothing to ask.
  in.click_through = false;
  EXPECT_FALSE(poll_tick(state, in).set_click_through.has_value());
}

TEST(PollTick, DragWithinFortyPixelsKeepsTheMouse) {
  PollState state;
  // The press starts far away and travels more than 4 pixels.
  auto first = poll_tick(state, at(600, 300, true));
  EXPECT_TRUE(first.revoke_drop_targets);
  auto in = at(250, 50 + 30, true);  // 30 below the rectangle's bottom
  auto out = poll_tick(state, in);
  EXPECT_FALSE(out.revoke_drop_targets);  // held, not pressed again
  EXPECT_FALSE(out.set_click_through.value_or(in.click_through));
  in = at(250, 50 + 41, true);
  in.click_through = false;
  out = poll_tick(state, in);
  ASSERT_TRUE(out.set_click_through.has_value());
  EXPECT_TRUE(*out.set_click_through);
}

TEST(PollTick, ShortDragOutsideTheMarginLetsTheMouseThrough) {
  PollState state;
  poll_tick(state, at(250, 80, true));
  auto in = at(252, 81, true);  // moved about 2.2 pixels from the press
  auto out = poll_tick(state, in);
  EXPECT_TRUE(out.set_click_through.value_or(in.click_through));
}

TEST(PollTick, PressQueuesRevocationOncePerPress) {
  PollState state;
  EXPECT_TRUE(poll_tick(state, at(10, 10, true)).revoke_drop_targets);
  EXPECT_FALSE(poll_tick(state, at(10, 10, true)).revoke_drop_targets);
  EXPECT_FALSE(poll_tick(state, at(10, 10, false)).revoke_drop_targets);
  EXPECT_TRUE(poll_tick(state, at(12, 10, true)).revoke_drop_targets);
  EXPECT_DOUBLE_EQ(state.press_x, 12);
}

TEST(PollTick, FirstTickReportsAndStillPointerGoesSlow) {
  PollState state;
  state.activate(std::chrono::steady_clock::now());
  auto out = poll_tick(state, at(10, 10));
  EXPECT_TRUE(out.moved);
  EXPECT_DOUBLE_EQ(out.cursor_x, 10);
  EXPECT_DOUBLE_EQ(out.cursor_y, 10);
  EXPECT_EQ(state.ticks, 0u);
  for (int i = 0; i < 29; ++i) EXPECT_FALSE(poll_tick(state, at(10.5, 10.5)).moved);
  EXPECT_EQ(state.ticks, 29u);
  EXPECT_EQ(poll_interval(state), kFastInterval);
  poll_tick(state, at(10, 10));
  EXPECT_EQ(state.ticks, 30u);
  EXPECT_EQ(poll_interval(state), kSlowInterval);
  // Movement of a full pixel returns to the fast interval at once.
  EXPECT_TRUE(poll_tick(state, at(11, 10)).moved);
  EXPECT_EQ(poll_interval(state), kFastInterval);
  // A held button keeps it fast without movement.
  state.ticks = 100;
  poll_tick(state, at(11, 10, true));
  EXPECT_EQ(state.ticks, 0u);
}

TEST(PollTick, TickCountSaturates) {
  PollState state;
  poll_tick(state, at(1, 1));
  state.ticks = std::numeric_limits<std::uint32_t>::max();
  poll_tick(state, at(1, 1));
  EXPECT_EQ(state.ticks, std::numeric_limits<std::uint32_t>::max());
}

TEST(DisplayWatch, FirstCheckStoresWithoutChangeAndScaleComparesExactly) {
  PollState state;
  DisplaySnapshot a{0, 0, 1920, 1080, 1.0};
  EXPECT_FALSE(display_changed(state, a));
  EXPECT_FALSE(display_changed(state, a));
  DisplaySnapshot b = a;
  b.scale_factor = 1.0000000000000002;
  EXPECT_TRUE(display_changed(state, b));
  EXPECT_FALSE(display_changed(state, b));
  b.x = -1;
  EXPECT_TRUE(display_changed(state, b));
}

TEST(CursorPollDesktop, TickAgainstRecordsEmitsCursorAndSwitchesClickThrough) {
  DesktopFixture f;
  auto& d = *f.desktop;
  f.displays->set_displays({testing::display("DP-1", 0, 0, 1920, 1080, 2.0, true)});
  f.windows->set_bounds("island", 100, 0, 1440, 1280);
  d.island().store_rect(IslandRect{200, 10, 100, 40});
  d.island().collapsed.store(false);
  f.displays->set_pointer(platform::PointerState{.x = 100 + 2 * 1000.0, .y = 2 * 300.0});

  PollState state;
  ASSERT_TRUE(run_poll_tick(d, state));
  auto events = f.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "cursor");
  EXPECT_EQ(events[0].second, (Json{{"x", 1000.0}, {"y", 300.0}}));
  EXPECT_TRUE(d.island().click_through.load());
  EXPECT_TRUE(f.windows->get("island")->ignore_cursor);

  // Onto the island with the button down: it takes the mouse, and the drop targets go.
  f.displays->set_pointer(platform::PointerState{.x = 100 + 2 * 250.0, .y = 2 * 20.0, .left = true});
  ASSERT_TRUE(run_poll_tick(d, state));
  EXPECT_FALSE(d.island().click_through.load());
  EXPECT_FALSE(f.windows->get("island")->ignore_cursor);
  EXPECT_EQ(f.posted.load(), 1);
  EXPECT_TRUE(f.windows->get("island")->flags.at(std::string("drop-targets-revoked")));
  EXPECT_TRUE(f.windows->get("settings")->flags.at(std::string("drop-targets-revoked")));

  // No pointer: the tick is skipped and nothing changes.
  f.displays->set_pointer(std::nullopt);
  const auto ticks = state.ticks;
  EXPECT_FALSE(run_poll_tick(d, state));
  EXPECT_EQ(state.ticks, ticks);
}

TEST(CursorPollDesktop, DisplayWatchLogsAndTellsTheIsland) {
  DesktopFixture f;
  PollState state;
  const auto now = std::chrono::steady_clock::now();
  run_display_watch(*f.desktop, state, now);
  EXPECT_TRUE(f.events().empty());
  f.displays->set_displays({testing::display("DP-1", 0, 0, 2560, 1440, 1.0, true)});
  run_display_watch(*f.desktop, state, now + 500ms);
  EXPECT_EQ(f.event_names(), std::vector<std::string>{"island:screen-changed"});
  EXPECT_EQ(state.last_display_check, now + 500ms);
  // Unreadable displays leave the snapshot alone.
  f.displays->fail_displays("gone");
  run_display_watch(*f.desktop, state, now + 1000ms);
  EXPECT_EQ(f.count("island:screen-changed"), 1);
}

// Nothing to read (no display, so no pointer; or no island window yet): after the usual
// fast ticks the poll retries only as often as it re-reads the displays, and the first
// readable pointer brings the normal intervals back.
TEST(CursorPollPass, NothingToReadSlowsToTheDisplayPaceAndRecovers) {
  struct Case {
    const char* name;
    bool island_window;
    bool pointer;
  };
  const Case cases[] = {{"no pointer", true, false}, {"no island window", false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DesktopFixture f({}, [&](DesktopParts& parts) {
      if (c.island_window) return;
      std::vector<std::string> labels;
      for (const auto& label : ipc::window_labels())
        if (label != "island") labels.push_back(label);
      parts.windows = std::make_shared<shell::Windows>(labels);
    });
    auto& d = *f.desktop;
    if (c.island_window) f.windows->set_bounds("island", 0, 0, 720, 640);
    f.displays->set_pointer(c.pointer ? std::optional(platform::PointerState{.x = 10, .y = 10}) : std::nullopt);

    auto t = std::chrono::steady_clock::time_point{} + 1h;
    PollState state;
    state.activate(t);
    std::vector<std::chrono::milliseconds> waits;
    for (int i = 0; i < 34; ++i) {
      waits.push_back(run_poll_pass(d, state, t));
      t += waits.back();
    }
    for (int i = 0; i < 29; ++i) EXPECT_EQ(waits[i], kFastInterval) << "pass " << i;
    for (int i = 29; i < 34; ++i) EXPECT_EQ(waits[i], kDisplayCheckInterval) << "pass " << i;
    // Each of those slow passes re-read the displays.
    EXPECT_EQ(state.last_display_check, t - kDisplayCheckInterval);
    EXPECT_EQ(f.count("cursor"), 0);

    if (!c.island_window) continue;

    // The pointer can be read again: reported at once, fast, then slow once it stays still.
    f.displays->set_pointer(platform::PointerState{.x = 10, .y = 10});
    EXPECT_EQ(run_poll_pass(d, state, t), kFastInterval);
    EXPECT_EQ(f.count("cursor"), 1);
    waits.clear();
    for (int i = 0; i < 31; ++i) {
      t += kFastInterval;
      waits.push_back(run_poll_pass(d, state, t));
    }
    for (int i = 0; i < 29; ++i) EXPECT_EQ(waits[i], kFastInterval) << "still pass " << i;
    EXPECT_EQ(waits[29], kSlowInterval);
    EXPECT_EQ(waits[30], kSlowInterval);
    EXPECT_EQ(f.count("cursor"), 1);
  }
}

// A pass whose display check is due reads the list and the pointer together, in one round
// trip where the source can; the passes between read only the pointer.
TEST(CursorPollPass, TheDisplayCheckReadsThePointerWithTheList) {
  DesktopFixture f;
  auto& d = *f.desktop;
  f.displays->set_displays({testing::display("DP-1", 0, 0, 1920, 1080, 1.0, true)});
  f.windows->set_bounds("island", 0, 0, 720, 640);
  f.displays->set_pointer(platform::PointerState{.x = 10, .y = 10});
  auto t = std::chrono::steady_clock::time_point{} + 1h;
  PollState state;
  state.activate(t - kDisplayCheckInterval);

  run_poll_pass(d, state, t);
  EXPECT_EQ(f.displays->joint_reads(), 1u);
  EXPECT_EQ(f.displays->pointer_reads(), 0u);
  EXPECT_EQ(state.last_display_check, t);
  EXPECT_EQ(f.count("cursor"), 1);  // the jointly read pointer reached the tick

  f.displays->set_pointer(platform::PointerState{.x = 40, .y = 10});
  run_poll_pass(d, state, t + kFastInterval);
  EXPECT_EQ(f.displays->joint_reads(), 1u);
  EXPECT_EQ(f.displays->pointer_reads(), 1u);
  EXPECT_EQ(f.count("cursor"), 2);
}

// A new activation (the island shown again) tries fast again even after many misses.
TEST(CursorPollPass, ActivationForgetsTheMisses) {
  PollState state;
  state.missed = 1000;
  EXPECT_EQ(poll_interval(state), kDisplayCheckInterval);
  state.activate(std::chrono::steady_clock::time_point{});
  EXPECT_EQ(poll_interval(state), kFastInterval);
}

TEST(CursorPollPass, WithoutADisplayServerTheThreadSleepsUntilWoken) {
  PollState state;
  state.activate(std::chrono::steady_clock::time_point{});
  EXPECT_EQ(next_wait(state, true), kFastInterval);
  EXPECT_EQ(next_wait(state, false), std::nullopt);
  state.missed = kMissedTicks;
  EXPECT_EQ(next_wait(state, true), kDisplayCheckInterval);
  EXPECT_EQ(next_wait(state, false), std::nullopt);
}

// A live pointer watch lengthens only the still pointer's wait; everything else keeps its
// pace, and without a watch the pace is the same as ever.
TEST(CursorPollPace, ALivePointerWatchLengthensOnlyTheStillWait) {
  struct Case {
    const char* name;
    std::uint32_t ticks;
    std::uint32_t missed;
    bool reachable;
    bool watched;
    std::optional<std::chrono::milliseconds> wait;
    bool rests;
  };
  const Case cases[] = {
      {"moved lately, no watch", 0, 0, true, false, kFastInterval, false},
      {"moved lately, watched", kFastTicks - 1, 0, true, true, kFastInterval, false},
      {"still, no watch", kFastTicks, 0, true, false, kSlowInterval, false},
      {"still, watched", kFastTicks, 0, true, true, kDisplayCheckInterval, true},
      {"still for long, watched", 100000, 0, true, true, kDisplayCheckInterval, true},
      {"nothing to read, no watch", 0, kMissedTicks, true, false, kDisplayCheckInterval, true},
      {"nothing to read, watched", kFastTicks, kMissedTicks, true, true, kDisplayCheckInterval, true},
      {"no display server, no watch", kFastTicks, 0, false, false, std::nullopt, false},
      {"no display server, watched", kFastTicks, 0, false, true, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PollState state;
    state.ticks = c.ticks;
    state.missed = c.missed;
    const auto wait = next_wait(state, c.reachable, c.watched);
    EXPECT_EQ(wait, c.wait);
    if (c.reachable) {
      EXPECT_EQ(poll_interval(state, c.watched), *c.wait);
    }
    EXPECT_EQ(wait && resting_wait(*wait), c.rests);
  }
}

// A nudge ends the poll thread's resting wait, also when it came between two waits; a short
// wait runs its course, and a nudge it saw is not seen again.
TEST(IslandNudge, EndsARestingWaitOnly) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    const char* name;
    std::function<void(IslandControl&)> before;  // between waits
    bool nudge_during;
    std::chrono::milliseconds interval;
    bool resting;
    bool ends_early;
  };
  const Case cases[] = {
      {"a nudge during a resting wait", {}, true, 5s, true, true},
      {"a nudge before a resting wait", [](IslandControl& i) { i.nudge(); }, false, 5s, true, true},
      {"a new rectangle before a resting wait", [](IslandControl& i) { i.store_rect({1, 2, 3, 4}); }, false, 5s,
       true, true},
      {"no nudge", {}, false, 300ms, true, false},
      {"a nudge during a short wait", {}, true, 300ms, false, false},
      {"a nudge a short wait already saw",
       [](IslandControl& i) {
         i.nudge();
         i.wait_tick(1ms, false);
       },
       false, 300ms, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IslandControl island;
    island.set_polling(true);
    if (c.before) c.before(island);
    std::thread nudger;
    if (c.nudge_during)
      nudger = std::thread([&island] {
        std::this_thread::sleep_for(20ms);
        island.nudge();
      });
    const auto began = Clock::now();
    EXPECT_TRUE(island.wait_tick(c.interval, c.resting));
    const auto took = Clock::now() - began;
    if (nudger.joinable()) nudger.join();
    if (c.ends_early)
      EXPECT_LT(took, c.interval);
    else
      EXPECT_GE(took, c.interval);
  }
}

// No display server: one pass finds nothing, then the thread sleeps (no pass at the fast
// pace) until a wake-up; a server that is back by then is read at once.
TEST(CursorPollThread, SleepsWithoutADisplayServerUntilWoken) {
  DesktopFixture f;
  auto& d = *f.desktop;
  f.windows->set_bounds("island", 0, 0, 720, 640);
  f.displays->set_reachable(false);
  f.displays->set_pointer(std::nullopt);
  auto poll = CursorPoll::start(d);
  d.island().set_polling(true);
  ASSERT_TRUE(f.eventually([&] { return f.displays->pointer_reads() >= 1; }));
  std::this_thread::sleep_for(120ms);  // seven fast ticks' worth
  EXPECT_EQ(f.displays->pointer_reads(), 1u);
  EXPECT_EQ(f.count("cursor"), 0);

  f.displays->set_reachable(true);
  f.displays->set_pointer(platform::PointerState{.x = 10, .y = 10});
  d.island().wake();
  ASSERT_TRUE(f.eventually([&] { return f.count("cursor") == 1; }));
  poll->stop();
}

TEST(CursorPollThread, RunsWhilePollingAndSleepsOtherwise) {
  DesktopFixture f;
  auto& d = *f.desktop;
  f.windows->set_bounds("island", 0, 0, 720, 640);
  f.displays->set_pointer(platform::PointerState{.x = 10, .y = 10});
  auto poll = CursorPoll::start(d);
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(f.count("cursor"), 0);  // not polling yet
  d.island().set_polling(true);
  ASSERT_TRUE(f.eventually([&] { return f.count("cursor") == 1; }));
  f.displays->set_pointer(platform::PointerState{.x = 30, .y = 10});
  ASSERT_TRUE(f.eventually([&] { return f.count("cursor") == 2; }));
  d.island().set_polling(false);
  std::this_thread::sleep_for(60ms);
  const int seen = f.count("cursor");
  f.displays->set_pointer(platform::PointerState{.x = 300, .y = 10});
  std::this_thread::sleep_for(80ms);
  EXPECT_EQ(f.count("cursor"), seen);
  // A new activation reports the pointer again even where it was.
  d.island().set_polling(true);
  ASSERT_TRUE(f.eventually([&] { return f.count("cursor") == seen + 1; }));
  poll->stop();
}

}  // namespace
}  // namespace qv::shell::desktop
