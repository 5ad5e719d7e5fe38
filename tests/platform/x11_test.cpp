// The X11 paths against a real X server: an Xvfb started by each test on a display number
// the server picks itself (-displayfd), so tests running in parallel never collide.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "app/platform/displays.h"
#include "app/platform/global_shortcuts.h"
#include "app/platform/pointer_activity.h"
#include "app/platform/x11_test_input.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace qv::platform {
namespace {

using namespace std::chrono_literals;

using test::Xvfb;

bool has_display_named(const std::vector<DisplayInfo>& list, std::string_view name) {
  for (const auto& d : list)
    if (d.name == name) return true;
  return false;
}

// The list once it names `name`, read again and again for up to 10 s (the server's RandR
// event reaches the source's connection a moment after the change).
Result<std::vector<DisplayInfo>> list_naming(DisplaySource& source, std::string_view name) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto list = source.displays();
    if (!list || has_display_named(*list, name) || std::chrono::steady_clock::now() > until) return list;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(X11Displays, ReadsTheScreenAndAddedMonitors) {
  START_XVFB(x);
  auto source = open_x11_display_source(x.name().c_str());
  auto single = source->displays();
  ASSERT_TRUE(single) << single.error().message;
  ASSERT_EQ(single->size(), 1u);
  EXPECT_EQ((*single)[0].width, 1920u);
  EXPECT_EQ((*single)[0].height, 1080u);
  EXPECT_EQ((*single)[0].scale_factor, 1.0);

  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  DisplayInfo left{.name = "LEFT", .x = 0, .y = 0, .width = 1280, .height = 1080, .primary = true};
  DisplayInfo right{.name = "RIGHT", .x = 1280, .y = 0, .width = 640, .height = 1080};
  ASSERT_TRUE(input.add_monitor(left));
  ASSERT_TRUE(input.add_monitor(right));

  auto list = list_naming(*source, "RIGHT");
  ASSERT_TRUE(list) << list.error().message;
  const DisplayInfo* got_left = nullptr;
  const DisplayInfo* got_right = nullptr;
  for (const auto& d : *list) {
    if (d.name == "LEFT") got_left = &d;
    if (d.name == "RIGHT") got_right = &d;
  }
  ASSERT_NE(got_left, nullptr);
  ASSERT_NE(got_right, nullptr);
  EXPECT_TRUE(got_left->primary);
  EXPECT_FALSE(got_right->primary);
  EXPECT_EQ(got_right->x, 1280);
  EXPECT_EQ(got_right->width, 640u);
  // No window manager publishes a work area here: it is the whole display.
  EXPECT_EQ(got_right->work_area, (DisplayRect{1280, 0, 640, 1080}));
}

// Reads the list until `pred` holds of it, for up to 10 s, the clock standing still (the
// server's event reaches the source's connection a moment after the change).
bool list_becomes(DisplaySource& source, const std::function<bool(const std::vector<DisplayInfo>&)>& pred) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto list = source.displays();
    if (list && pred(*list)) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(X11Displays, TheListIsReadAgainOnARandRChangeOrOnceItIsHalfASecondOld) {
  START_XVFB(x);
  auto now = std::chrono::steady_clock::time_point() + 1h;
  auto source = open_x11_display_source(x.name().c_str(), [&now] { return now; });
  const DisplayRect whole{0, 0, 1920, 1080}, below_panel{0, 40, 1920, 1040};
  auto work_area = [&] {
    auto list = source->displays();
    return list && !list->empty() ? (*list)[0].work_area : DisplayRect{};
  };
  ASSERT_EQ(work_area(), whole);
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());

  // Setting a monitor sends no event: the list read before stands until it is half a second old.
  ASSERT_TRUE(input.add_monitor({.name = "AGED", .x = 0, .y = 0, .width = 960, .height = 1080}));
  EXPECT_FALSE(has_display_named(*source->displays(), "AGED"));
  now += kDisplayListAge - 1ms;
  EXPECT_FALSE(has_display_named(*source->displays(), "AGED"));
  now += 1ms;
  EXPECT_TRUE(has_display_named(*source->displays(), "AGED"));

  // The root window tells of a new work area and of new resources: both show with the clock
  // standing still.
  ASSERT_TRUE(input.set_work_area(below_panel));
  EXPECT_TRUE(list_becomes(*source, [&](const auto& list) {
    return list[0].work_area.y == below_panel.y && list[0].work_area.height == below_panel.height;
  }));
  ASSERT_TRUE(input.set_resources("Xft.antialias:\t1\nXft.dpi:\t144\n"));
  EXPECT_TRUE(list_becomes(*source, [](const auto& list) { return list[0].scale_factor == 1.5; }));

  // Setting another monitor sends no event; turning the output off does, and the list then is
  // read again with the clock standing still.
  ASSERT_TRUE(input.add_monitor({.name = "ADDED", .x = 960, .y = 0, .width = 960, .height = 1080}));
  auto before = source->displays();
  ASSERT_TRUE(before);
  EXPECT_FALSE(has_display_named(*before, "ADDED"));
  ASSERT_TRUE(input.turn_off_crtcs());
  auto list = list_naming(*source, "ADDED");
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_TRUE(has_display_named(*list, "ADDED"));
}

// The cursor poll reads the pointer and then the list on every tick: the RandR event that
// came in with the pointer's reply must still lead to a new list.
TEST(X11Displays, ARandRChangeThatArrivesWithAPointerReplyIsNotLost) {
  START_XVFB(x);
  auto now = std::chrono::steady_clock::time_point() + 1h;
  auto source = open_x11_display_source(x.name().c_str(), [&now] { return now; });
  ASSERT_TRUE(source->displays());
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  ASSERT_TRUE(input.add_monitor({.name = "ADDED", .x = 0, .y = 0, .width = 960, .height = 1080}));
  ASSERT_TRUE(input.turn_off_crtcs());
  bool named = false;
  for (const auto until = std::chrono::steady_clock::now() + 10s; !named && std::chrono::steady_clock::now() < until;) {
    ASSERT_TRUE(source->pointer());
    auto list = source->displays();
    ASSERT_TRUE(list);
    named = has_display_named(*list, "ADDED");
    if (!named) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(named);
}

TEST(X11Displays, PointerMovesAndButtonsAreReadBack) {
  START_XVFB(x);
  auto source = open_x11_display_source(x.name().c_str());
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());

  ASSERT_TRUE(input.move_pointer(300, 200));
  auto p = source->pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 300);
  EXPECT_EQ(p->y, 200);
  EXPECT_FALSE(p->left);

  ASSERT_TRUE(input.set_button(1, true));
  p = source->pointer();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->left);
  EXPECT_FALSE(p->right);
  ASSERT_TRUE(input.set_button(1, false));
  ASSERT_TRUE(input.set_button(3, true));
  p = source->pointer();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->left);
  EXPECT_TRUE(p->right);
  ASSERT_TRUE(input.set_button(3, false));

  ASSERT_TRUE(input.move_pointer(1919, 1079));
  p = source->pointer();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->x, 1919);
  EXPECT_EQ(p->y, 1079);
}

// The list and the pointer read together answer as the two reads do, whether the list still
// stands or is read again with the pointer's question.
TEST(X11Displays, AJointReadingAnswersAsTheTwoReadsDo) {
  START_XVFB(x);
  auto now = std::chrono::steady_clock::time_point() + 1h;
  auto source = open_x11_display_source(x.name().c_str(), [&now] { return now; });
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  auto expect_joint = [&](const char* when, int px, int py, bool left, bool aged) {
    SCOPED_TRACE(when);
    auto joint = source->displays_and_pointer();
    ASSERT_TRUE(joint.displays) << joint.displays.error().message;
    ASSERT_TRUE(joint.pointer);
    EXPECT_EQ(joint.pointer->x, px);
    EXPECT_EQ(joint.pointer->y, py);
    EXPECT_EQ(joint.pointer->left, left);
    EXPECT_EQ(has_display_named(*joint.displays, "AGED"), aged);
    EXPECT_EQ(*joint.displays, *source->displays());
    EXPECT_EQ(joint.pointer, source->pointer());
  };

  ASSERT_TRUE(input.move_pointer(300, 200));
  ASSERT_TRUE(input.set_button(1, true));
  expect_joint("the first list", 300, 200, true, false);
  // A monitor set sends no event: the list stands, the pointer is read on its own.
  ASSERT_TRUE(input.add_monitor({.name = "AGED", .x = 0, .y = 0, .width = 960, .height = 1080}));
  ASSERT_TRUE(input.set_button(1, false));
  ASSERT_TRUE(input.move_pointer(10, 20));
  expect_joint("the list standing", 10, 20, false, false);
  // Half a second on, both questions go to the server together.
  now += kDisplayListAge;
  ASSERT_TRUE(input.move_pointer(1919, 1079));
  expect_joint("the list read again", 1919, 1079, false, true);
}

// Collects shortcut events and lets the test wait for them.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<ShortcutId, ShortcutState>> seen;

  ShortcutHandler handler() {
    return [this](ShortcutId id, ShortcutState s) {
      std::lock_guard lock(mu);
      seen.emplace_back(id, s);
      cv.notify_all();
    };
  }
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return seen.size() >= n; });
  }
  std::vector<std::pair<ShortcutId, ShortcutState>> copy() {
    std::lock_guard lock(mu);
    return seen;
  }
};

TEST(X11Shortcuts, PressAndReleaseReachTheHandler) {
  START_XVFB(x);
  Events events;
  auto shortcuts = open_global_shortcuts(events.handler(), x.name().c_str());
  KeyChord ctrl_alt_k{.ctrl = true, .alt = true, .key = "K"};
  KeyChord win_space{.super = true, .key = "Space"};
  auto first = shortcuts->register_shortcut(ctrl_alt_k);
  ASSERT_TRUE(first) << first.error().message;
  auto second = shortcuts->register_shortcut(win_space);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_NE(*first, *second);

  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.press_chord(win_space));
  ASSERT_TRUE(events.wait_for(2));
  ASSERT_TRUE(input.press_chord(ctrl_alt_k));
  ASSERT_TRUE(events.wait_for(4));
  auto seen = events.copy();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0], std::make_pair(*second, ShortcutState::pressed));
  EXPECT_EQ(seen[1], std::make_pair(*second, ShortcutState::released));
  EXPECT_EQ(seen[2], std::make_pair(*first, ShortcutState::pressed));
  EXPECT_EQ(seen[3], std::make_pair(*first, ShortcutState::released));

  // The key without its modifiers, and a released shortcut, fire nothing.
  shortcuts->unregister_shortcut(*first);
  ASSERT_TRUE(input.press_chord(ctrl_alt_k));
  ASSERT_TRUE(input.press_chord(KeyChord{.key = "Space"}));
  ASSERT_TRUE(input.press_chord(win_space));  // a marker that the ones before were delivered
  ASSERT_TRUE(events.wait_for(6));
  seen = events.copy();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[4].first, *second);
}

// xdotool's key events, each sequence run to its end before the next.
bool xdotool(const Xvfb& x, const std::string& keys) {
  return std::system(fmt::format("DISPLAY={} xdotool {}", x.name(), keys).c_str()) == 0;
}

// Whichever key of the chord comes up first, every press fires once; a held key's repeats
// (presses without a release between them) fire nothing more, not even the shortcut of
// the modifiers still held.
TEST(X11Shortcuts, EveryPressFiresOnceWhateverOrderTheKeysComeUp) {
  START_XVFB(x);
  Events events;
  auto shortcuts = open_global_shortcuts(events.handler(), x.name().c_str());
  auto toggle = shortcuts->register_shortcut(KeyChord{.ctrl = true, .shift = true, .key = "N"});
  ASSERT_TRUE(toggle) << toggle.error().message;
  auto other = shortcuts->register_shortcut(KeyChord{.ctrl = true, .key = "N"});
  ASSERT_TRUE(other) << other.error().message;
  struct Case {
    const char* name;
    const char* keys;
  } cases[] = {
      {"the letter first", "keydown ctrl keydown shift keydown n keyup n keyup shift keyup ctrl"},
      {"the modifiers first", "keydown ctrl keydown shift keydown n keyup ctrl keyup shift keyup n"},
      {"Shift, the letter, then Ctrl", "keydown ctrl keydown shift keydown n keyup shift keyup n keyup ctrl"},
      // The server repeats a key held past its delay (660 ms).
      {"held: the letter repeats", "keydown ctrl keydown shift keydown n sleep 1 keyup ctrl keyup shift keyup n"},
      {"held after Shift comes up: a repeat is no Ctrl+N",
       "keydown ctrl keydown shift keydown n keyup shift sleep 1 keyup n keyup ctrl"},
  };
  std::vector<std::pair<ShortcutId, ShortcutState>> expected;
  for (const auto& c : cases)
    for (int press = 0; press < 2; ++press) {
      SCOPED_TRACE(fmt::format("{}, press {}", c.name, press + 1));
      ASSERT_TRUE(xdotool(x, c.keys));
      expected.emplace_back(*toggle, ShortcutState::pressed);
      expected.emplace_back(*toggle, ShortcutState::released);
      ASSERT_TRUE(events.wait_for(expected.size()));
    }
  // Ctrl+N at the end: whatever came late has arrived before it.
  ASSERT_TRUE(xdotool(x, "key ctrl+n"));
  expected.emplace_back(*other, ShortcutState::pressed);
  expected.emplace_back(*other, ShortcutState::released);
  ASSERT_TRUE(events.wait_for(expected.size()));
  EXPECT_EQ(events.copy(), expected);
}

TEST(X11Shortcuts, CapsLockDoesNotStopAShortcut) {
  START_XVFB(x);
  Events events;
  auto shortcuts = open_global_shortcuts(events.handler(), x.name().c_str());
  KeyChord chord{.ctrl = true, .shift = true, .key = "Space"};
  auto id = shortcuts->register_shortcut(chord);
  ASSERT_TRUE(id) << id.error().message;
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.press_chord(KeyChord{.key = "Caps_Lock"}));  // the lock is now on
  ASSERT_TRUE(input.press_chord(chord));
  ASSERT_TRUE(events.wait_for(2));
  EXPECT_EQ(events.copy()[0], std::make_pair(*id, ShortcutState::pressed));
}

TEST(X11Shortcuts, RefusalsCarryASentence) {
  START_XVFB(x);
  Events events;
  auto ours = open_global_shortcuts(events.handler(), x.name().c_str());
  auto theirs = open_global_shortcuts(events.handler(), x.name().c_str());
  KeyChord chord{.ctrl = true, .shift = true, .key = "F5"};
  ASSERT_TRUE(ours->register_shortcut(chord));

  auto again = ours->register_shortcut(chord);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "This shortcut is already registered.");

  auto taken = theirs->register_shortcut(chord);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().message, "Another program already uses this shortcut.");

  auto unknown = ours->register_shortcut(KeyChord{.ctrl = true, .key = "NoSuchKey"});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "The key \"NoSuchKey\" is not on this keyboard.");
}

TEST(X11Displays, AServerThatGoesAwayLeavesTheProgramRunning) {
  START_XVFB(x);
  test::TempAppDirs dirs;
  auto source = open_x11_display_source(x.name().c_str());
  auto shortcuts = open_global_shortcuts({}, x.name().c_str());
  ASSERT_TRUE(source->pointer());
  ASSERT_TRUE(shortcuts->register_shortcut(KeyChord{.alt = true, .key = "F2"}));
  x.stop();
  EXPECT_FALSE(source->pointer());
  auto list = source->displays();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto r = shortcuts->register_shortcut(KeyChord{.alt = true, .key = "F3"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Global shortcuts need an X display, and none is available.");
}

// Counts the watch's calls and lets a test wait for the next one.
struct Calls {
  std::mutex mu;
  std::condition_variable changed;
  int count = 0;

  std::function<void()> callback() {
    return [this] {
      std::lock_guard lock(mu);
      ++count;
      changed.notify_all();
    };
  }
  int now() {
    std::lock_guard lock(mu);
    return count;
  }
  // Whether the count reaches `n` within `limit`.
  bool reaches(int n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, limit, [&] { return count >= n; });
  }
};

// Pointer moves and button presses or releases call the watch back; keys and requests of other
// clients do not.
TEST(X11PointerActivity, PointerInputCallsBackAndNothingElseDoes) {
  START_XVFB(x);
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  auto source = open_x11_display_source(x.name().c_str());
  struct Case {
    const char* name;
    std::function<bool()> act;
    bool calls_back;
  };
  const Case cases[] = {
      {"a key press", [&] { return input.press_chord(KeyChord{.key = "A"}); }, false},
      {"another client reading the pointer and the displays",
       [&] { return source->pointer().has_value() && source->displays().ok(); }, false},
      {"a pointer move", [&] { return input.move_pointer(300, 200); }, true},
      {"a left press", [&] { return input.set_button(1, true); }, true},
      {"a left release", [&] { return input.set_button(1, false); }, true},
      {"a right press", [&] { return input.set_button(3, true); }, true},
  };
  int step = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++step;
    Calls calls;
    auto watch = watch_x11_pointer_activity(x.name().c_str(), calls.callback(), 1ms);
    ASSERT_NE(watch, nullptr);
    EXPECT_TRUE(watch->live());
    ASSERT_TRUE(c.act());
    if (c.calls_back) {
      EXPECT_TRUE(calls.reaches(1));
    } else {
      // A pointer move after it is the watch's first event: nothing came before it.
      ASSERT_TRUE(input.move_pointer(10 * step, 10));
      EXPECT_TRUE(calls.reaches(1));
      EXPECT_FALSE(calls.reaches(2, 200ms));
    }
  }
}

// A burst of moves within one gap is one call at once, and the rest wait for the gap.
TEST(X11PointerActivity, ABurstWithinTheGapCallsBackOnce) {
  START_XVFB(x);
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  Calls calls;
  auto watch = watch_x11_pointer_activity(x.name().c_str(), calls.callback(), 1h);
  ASSERT_NE(watch, nullptr);
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(input.move_pointer(100 + i, 100));
  EXPECT_TRUE(calls.reaches(1));
  EXPECT_FALSE(calls.reaches(2, 200ms));
  // Stopping does not wait for the gap to pass.
  watch.reset();
  EXPECT_EQ(calls.now(), 1);
}

// While paused the watch hears of no pointer input; resumed, it does again.
TEST(X11PointerActivity, APausedWatchCallsNothingBack) {
  START_XVFB(x);
  testing::X11TestInput input(x.name());
  ASSERT_TRUE(input.ok());
  Calls calls;
  auto watch = watch_x11_pointer_activity(x.name().c_str(), calls.callback(), 1ms);
  ASSERT_NE(watch, nullptr);
  watch->pause(true);
  ASSERT_TRUE(input.move_pointer(100, 100));
  ASSERT_TRUE(input.set_button(1, true));
  ASSERT_TRUE(input.set_button(1, false));
  EXPECT_FALSE(calls.reaches(1, 200ms));
  watch->pause(false);
  ASSERT_TRUE(input.move_pointer(200, 100));
  EXPECT_TRUE(calls.reaches(1));
  EXPECT_TRUE(watch->live());
}

// When the server goes away the watch is no longer live, and says so with a last call.
TEST(X11PointerActivity, AServerThatGoesAwayEndsTheWatch) {
  START_XVFB(x);
  Calls calls;
  auto watch = watch_x11_pointer_activity(x.name().c_str(), calls.callback(), 1ms);
  ASSERT_NE(watch, nullptr);
  x.stop();
  EXPECT_TRUE(calls.reaches(1));
  EXPECT_FALSE(watch->live());
}

TEST(X11NoDisplay, NoDisplaysNoShortcutOneLogLine) {
  test::TempAppDirs dirs;
  const char* unreachable = ":64999";
  auto source = open_x11_display_source(unreachable);
  auto list = source->displays();
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  EXPECT_FALSE(source->pointer());

  auto shortcuts = open_global_shortcuts({}, unreachable);
  auto r = shortcuts->register_shortcut(KeyChord{.ctrl = true, .key = "K"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Global shortcuts need an X display, and none is available.");
  EXPECT_EQ(watch_x11_pointer_activity(unreachable, [] {}, 1ms), nullptr);

  std::ifstream log(dirs.local() / "quonvelli.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = text.find("no X display", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 1u);
}

TEST(ScriptedDisplays, AnswersWhatItWasGiven) {
  ScriptedDisplaySource s;
  EXPECT_TRUE(s.displays()->empty());
  EXPECT_FALSE(s.pointer());
  s.set_displays({DisplayInfo{.name = "A", .width = 10, .height = 10}});
  s.set_pointer(PointerState{.x = 4, .y = 5, .left = true});
  EXPECT_EQ(s.displays()->at(0).name, "A");
  EXPECT_TRUE(s.pointer()->left);
  s.fail_displays("The display list could not be read.");
  EXPECT_EQ(s.displays().error().message, "The display list could not be read.");
}

}  // namespace
}  // namespace qv::platform
