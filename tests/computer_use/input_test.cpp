// Key names, combinations pressed and repeated, typing and clicks, on a recording simulator
// (the exact events and waits), and on an Xvfb through XTest (where the pointer and buttons
// went, and which key combination reached a global grab).

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <chrono>
#include <map>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "app/computer_use/input.h"
#include "app/platform/displays.h"
#include "app/platform/desktop.h"
#include "app/platform/global_shortcuts.h"
#include "app/platform/screen_capture.h"
#include "app/platform/x11_test_input.h"
#include "tests/computer_use/x_clients.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

using namespace std::chrono_literals;
using platform::Key;
using platform::NamedKey;
using Lines = std::vector<std::string>;

struct Recorder {
  std::shared_ptr<platform::InputLog> log = std::make_shared<platform::InputLog>();
  platform::InputFactory input = platform::RecordingInput::factory(log);
  Lines waits;
  SettleWait wait = [this](std::chrono::milliseconds d) { waits.push_back(fmt::format("{}ms", d.count())); };
};

TEST(DesktopInput, KeyNames) {
  struct Case {
    const char* name;
    Key key;
  };
  const Case cases[] = {
      {"ctrl", {NamedKey::control}},   {"control", {NamedKey::control}}, {"cmd", {NamedKey::control}},
      {"command", {NamedKey::control}}, {"option", {NamedKey::alt}},     {"alt", {NamedKey::alt}},
      {"super", {NamedKey::windows}},  {"meta", {NamedKey::windows}},    {"return", {NamedKey::enter}},
      {"escape", {NamedKey::escape}},  {"del", {NamedKey::del}},         {"ins", {NamedKey::insert}},
      {"page_up", {NamedKey::page_up}}, {"pgdn", {NamedKey::page_down}}, {"arrowleft", {NamedKey::left}},
      {"capslock", {NamedKey::caps_lock}}, {"f1", {NamedKey::f1}},       {"f12", {NamedKey::f12}},
      {"plus", {std::nullopt, U'+'}},  {"minus", {std::nullopt, U'-'}},  {"+", {std::nullopt, U'+'}},
      {"s", {std::nullopt, U's'}},     {"é", {std::nullopt, U'é'}},      {"€", {std::nullopt, U'€'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = key_from_name(c.name);
    ASSERT_TRUE(key) << key.error().message;
    EXPECT_EQ(*key, c.key);
  }
  for (const char* unknown : {"foo", "f13", "f0", "Ctrl", "ab", ""}) {
    SCOPED_TRACE(unknown);
    auto key = key_from_name(unknown);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().message, fmt::format("unknown key: {}", unknown));
  }
}

TEST(DesktopInput, PressKeys) {
  struct Case {
    const char* combo;
    int count;
    Lines events;
    Lines waits;
    std::string error;
  };
  const Case cases[] = {
      {"ctrl+shift+esc", 1, {"down ctrl", "down shift", "down esc", "up esc", "up shift", "up ctrl"}, {}, ""},
      {"cmd+s", 1, {"down ctrl", "down s", "up s", "up ctrl"}, {}, ""},
      {"win", 1, {"down win", "up win"}, {}, ""},
      {"ctrl+plus", 1, {"down ctrl", "down +", "up +", "up ctrl"}, {}, ""},
      {"ctrl++", 1, {"down ctrl", "down +", "up +", "up ctrl"}, {}, ""},
      {"Enter", 3, {"down enter", "up enter", "down enter", "up enter", "down enter", "up enter"}, {"25ms", "25ms"}, ""},
      {"ctrl+foo", 1, {}, {}, "unknown key: foo"},
      {" + + ", 1, {"down +", "up +"}, {}, ""},
      {"", 1, {}, {}, "missing keys"},
      {" \u00a0 ", 2, {}, {}, "missing keys"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.combo);
    Recorder r;
    auto done = press_keys(r.input, c.combo, c.count, r.wait);
    EXPECT_EQ(done ? "" : done.error().message, c.error);
    EXPECT_EQ(r.log->lines(), c.events);
    EXPECT_EQ(r.waits, c.waits);
  }
}

TEST(DesktopInput, AFailedPressReleasesWhatIsHeld) {
  Recorder r;
  r.log->fail_at(2, "The X server refused the synthetic input.");
  auto done = press_keys(r.input, "ctrl+alt+t", 1, r.wait);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "The X server refused the synthetic input.");
  EXPECT_EQ(r.log->lines(), (Lines{"down ctrl", "down alt", "release alt", "release ctrl"}));
}

TEST(DesktopInput, TypeText) {
  struct Case {
    std::string text;
    Lines events;
    std::string error;
  };
  const Case cases[] = {
      {"a\tb", {"char a", "char tab", "char b"}, ""},
      {"x\ny", {"char x", "char enter", "char y"}, ""},
      {"né€😀", {"char n", "char é", "char €", "char 😀"}, ""},
      {std::string("ab\0cd", 5), {"char a", "char b"}, "the text contained a null byte"},
      {"", {}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Recorder r;
    auto done = type_text(r.input, c.text, r.wait);
    EXPECT_EQ(done ? "" : done.error().message, c.error);
    EXPECT_EQ(r.log->lines(), c.events);
    EXPECT_EQ(r.waits, Lines(c.events.size(), "8ms"));
  }
}

TEST(DesktopInput, ClickAt) {
  struct Case {
    MouseButton button;
    int count;
    Lines events;
    Lines waits;
  };
  const Case cases[] = {
      {MouseButton::left, 1, {"move -100,20", "press left", "release left"}, {"30ms"}},
      {MouseButton::right, 1, {"move -100,20", "press right", "release right"}, {"30ms"}},
      {MouseButton::middle, 3,
       {"move -100,20", "press middle", "release middle", "press middle", "release middle", "press middle",
        "release middle"},
       {"30ms", "40ms", "40ms"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    Recorder r;
    ASSERT_TRUE(click_at(r.input, {-100, 20}, c.button, c.count, r.wait));
    EXPECT_EQ(r.log->lines(), c.events);
    EXPECT_EQ(r.waits, c.waits);
  }
  Recorder r;
  r.log->fail_at(0, "no pointer");
  auto done = click_at(r.input, {1, 2}, MouseButton::left, 2, r.wait);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message, "no pointer");
  EXPECT_TRUE(r.log->lines().empty());

  platform::InputFactory none = [] { return Result<std::unique_ptr<platform::InputSimulator>>(Error("There is no X display to send input to.")); };
  EXPECT_EQ(click_at(none, {1, 2}, MouseButton::left, 1, {}).error().message, "There is no X display to send input to.");
  EXPECT_EQ(press_keys(none, "a", 1, {}).error().message, "There is no X display to send input to.");
  EXPECT_EQ(press_keys(none, "ctrl+nope", 1, {}).error().message, "unknown key: nope");
}

// The pointer as the server reports it, once it satisfies `want` (the server applies the
// events a moment after they are sent).
std::optional<platform::PointerState> pointer_when(platform::DisplaySource& source,
                                                   const std::function<bool(const platform::PointerState&)>& want) {
  const auto until = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    auto p = source.pointer();
    if ((p && want(*p)) || std::chrono::steady_clock::now() > until) return p;
    std::this_thread::sleep_for(5ms);
  }
}

TEST(DesktopInputX11, PointerAndButtonsReachTheServer) {
  START_XVFB(x);
  auto source = platform::open_x11_display_source(x.name().c_str());
  platform::InputFactory input = [&] { return platform::open_x11_input(x.name().c_str()); };
  ASSERT_TRUE(click_at(input, {321, 654}, MouseButton::left, 2, {}));
  auto at = pointer_when(*source, [](const auto& p) { return p.x == 321 && p.y == 654; });
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 321);
  EXPECT_EQ(at->y, 654);
  EXPECT_FALSE(at->left);

  {
    auto sim = input();
    ASSERT_TRUE(sim) << sim.error().message;
    ASSERT_TRUE((*sim)->move_pointer(10, 20));
    ASSERT_TRUE((*sim)->set_button(platform::PointerButton::right, true));
    auto held = pointer_when(*source, [](const auto& p) { return p.right; });
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->right);
    ASSERT_TRUE((*sim)->wheel(false, 3));
    ASSERT_TRUE((*sim)->wheel(true, -2));
  }
  // Dropping the simulator let go of the button it held.
  auto released = pointer_when(*source, [](const auto& p) { return !p.right; });
  ASSERT_TRUE(released);
  EXPECT_FALSE(released->right);
  EXPECT_EQ(released->x, 10);
}

TEST(DesktopInputX11, KeyCombinationsReachAGrab) {
  START_XVFB(x);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<platform::ShortcutId> fired;
  auto shortcuts = platform::open_global_shortcuts(
      [&](platform::ShortcutId id, platform::ShortcutState state) {
        if (state != platform::ShortcutState::pressed) return;
        std::lock_guard lock(mu);
        fired.push_back(id);
        cv.notify_all();
      },
      x.name().c_str());
  auto ctrl_alt_k = shortcuts->register_shortcut({.ctrl = true, .alt = true, .key = "K"});
  auto super_f5 = shortcuts->register_shortcut({.super = true, .key = "F5"});
  ASSERT_TRUE(ctrl_alt_k) << ctrl_alt_k.error().message;
  ASSERT_TRUE(super_f5) << super_f5.error().message;
  platform::InputFactory input = [&] { return platform::open_x11_input(x.name().c_str()); };

  ASSERT_TRUE(press_keys(input, "control+option+k", 2, {}));
  ASSERT_TRUE(press_keys(input, "k", 1, {}));  // without its modifiers: no shortcut
  ASSERT_TRUE(press_keys(input, "Meta-F5", 1, {}));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return fired.size() >= 3; }));
  EXPECT_EQ(fired, (std::vector<platform::ShortcutId>{*ctrl_alt_k, *ctrl_alt_k, *super_f5}));
  lock.unlock();

}


TEST(DesktopInputX11, TextTypesEveryCharacter) {
  START_XVFB(x);
  if (system("command -v xev >/dev/null 2>&1") != 0) GTEST_SKIP() << "xev is not installed";
  Xev xev(x.name());
  ASSERT_TRUE(xev.wait_for("MapNotify", 1));
  platform::InputFactory input = [&] { return platform::open_x11_input(x.name().c_str()); };
  ASSERT_TRUE(click_at(input, {150, 150}, MouseButton::left, 1, {}));
  // Upper case and "+" sit on a shifted level and "é" and "€" on no key of Xvfb's map: all
  // go through spare keycodes, with no Shift held (a Shift tap comes before each remap).
  ASSERT_TRUE(type_text(input, "aA+é€\t\n", {}));
  EXPECT_EQ(xev.pressed(7), (std::vector<std::string>{"0x61", "0x41", "0x2b", "0xe9", "0x10020ac", "0xff09", "0xff0d"}));
}

// A simulator still alive when the process ends (a stop that does not wait for a blocking
// call): the keys it borrowed are given back at exit, by either way of exiting the program
// uses. The test holds a client of its own, so that Xvfb keeps its keymap between.
TEST(DesktopInputX11, BorrowedKeysAreGivenBackAtExit) {
  START_XVFB(x);
  platform::testing::X11TestInput holder(x.name());
  ASSERT_TRUE(holder.ok());
  const std::vector<std::string> fresh = holder.keymap();
  ASSERT_FALSE(fresh.empty());
  for (const bool quick : {false, true}) {
    SCOPED_TRACE(quick ? "quick_exit" : "exit");
    EXPECT_EXIT(
        {
          auto sim = platform::open_x11_input(x.name().c_str());
          if (!sim || !(*sim)->enter_char(U'\u00e9') || !(*sim)->enter_char(U'Z')) std::_Exit(3);
          platform::testing::X11TestInput own(x.name());
          if (own.keymap() == fresh) std::_Exit(4);  // nothing was borrowed
          (void)sim->release();
          if (quick) std::quick_exit(0);
          std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
    EXPECT_EQ(holder.keymap(), fresh);
  }
}

// The keys a run lends are recorded while it holds them: a run killed then (no exit handler
// runs) leaves the record behind, and the next start gives back every row that still holds
// what was put there; a row another program changed since stays as that program left it. The
// test holds a client of its own, so that Xvfb keeps its keymap between the runs.
TEST(DesktopInputX11, KeysAKilledRunLeftLentAreGivenBackAtTheNextStart) {
  START_XVFB(x);
  platform::testing::X11TestInput holder(x.name());
  ASSERT_TRUE(holder.ok());
  const std::vector<std::string> fresh = holder.keymap();
  ASSERT_FALSE(fresh.empty());
  test::TempDir dir;
  const auto record = dir.path() / "lent-keys";
  EXPECT_EXIT(
      {
        platform::keep_lent_keys_record(record);
        auto sim = platform::open_x11_input(x.name().c_str());
        if (!sim) std::_Exit(3);
        for (const char32_t c : std::u32string(U"\u00e9Z\u65e5"))
          if (!(*sim)->enter_char(c)) std::_Exit(4);
        raise(SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  const std::vector<std::string> left = holder.keymap();
  ASSERT_EQ(left.size(), fresh.size());
  std::vector<std::size_t> lent;
  for (std::size_t i = 0; i < left.size(); ++i)
    if (left[i] != fresh[i]) lent.push_back(i);
  ASSERT_EQ(lent.size(), 3u) << "the killed run left its three keys lent";
  ASSERT_TRUE(std::filesystem::exists(record));
  // Another program takes one of them over meanwhile.
  const int taken = std::stoi(left[lent[0]]);
  ASSERT_TRUE(holder.map_key(taken, 0x78));
  std::vector<std::string> expected = fresh;
  expected[lent[0]] = holder.keymap()[lent[0]];
  ASSERT_NE(expected[lent[0]], left[lent[0]]);

  EXPECT_EXIT(
      {
        platform::keep_lent_keys_record(record);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(holder.keymap(), expected);
  EXPECT_FALSE(std::filesystem::exists(record)) << "nothing is lent any more";
}

// The windows of openbox on Xvfb, two xev windows as its clients.
TEST(DesktopWindowsX11, ListsFocusesAndBoundsClients) {
  START_XVFB(x);
  if (system("command -v xev >/dev/null 2>&1 && command -v openbox >/dev/null 2>&1") != 0)
    GTEST_SKIP() << "xev or openbox is not installed";
  auto wm = start_openbox(x.name());
  ASSERT_TRUE(wm) << "openbox did not start";
  auto desktop = platform::open_x11_desktop(x.name().c_str());
  ASSERT_TRUE(desktop) << desktop.error().message;
  // Each client counts as started once the window manager lists it.
  auto listed = [&](const std::string& title) {
    return [&desktop, title](Xev&) {
      for (const auto& w : (*desktop)->list_desktop_windows())
        if (w.title == title) return true;
      return false;
    };
  };
  auto alpha = start_client(x.name(), "xev -name alpha -geometry 300x200+50+60", listed("alpha"));
  ASSERT_TRUE(alpha) << "openbox never listed xev alpha";
  ASSERT_EQ((*desktop)->list_desktop_windows().size(), 1u);
  auto beta = start_client(x.name(), "xev -name beta -geometry 300x200+500+60", listed("beta"));
  ASSERT_TRUE(beta) << "openbox never listed xev beta";
  auto windows = (*desktop)->list_desktop_windows();
  ASSERT_EQ(windows.size(), 2u);
  std::map<std::string, platform::DesktopWindow> by_title;
  for (const auto& w : windows) by_title[w.title] = w;
  ASSERT_EQ(by_title.count("alpha"), 1u);
  ASSERT_EQ(by_title.count("beta"), 1u);
  const auto a = by_title["alpha"];
  const auto b = by_title["beta"];
  // The client area is 300 x 200; openbox's frame around it is part of the bounds.
  EXPECT_GT(a.rect.right - a.rect.left, 300);
  EXPECT_GT(a.rect.bottom - a.rect.top, 200);
  EXPECT_EQ((*desktop)->window_bounds(a.handle).value_or(platform::WindowRect{}), a.rect);
  EXPECT_FALSE(a.minimized);
  EXPECT_FALSE(a.owner);
  EXPECT_FALSE((*desktop)->window_bounds(1).ok());

  // Each brought forward becomes the active window and the top of the listing. The call
  // waits 200 ms for the window manager; a loaded machine may take longer, so the state is
  // awaited rather than the call's answer required.
  auto in_front = [&](WindowHandle h) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until) {
      auto listed = (*desktop)->list_desktop_windows();
      if ((*desktop)->foreground_window() == h && !listed.empty() && listed.front().handle == h) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  for (const auto* w : {&a, &b, &a}) {
    SCOPED_TRACE(w->title);
    (void)(*desktop)->bring_window_to_front(w->handle);
    EXPECT_TRUE(in_front(w->handle));
  }
  auto monitors = (*desktop)->monitors();
  ASSERT_TRUE(monitors);
  ASSERT_EQ(monitors->size(), 1u);

  // Capture planning over the real listing: beta by name is brought forward and captured.
  std::vector<std::chrono::milliseconds> waits;
  auto plan = plan_capture({CaptureTarget::Kind::app, std::nullopt, "BETA"}, **desktop,
                           [&](std::chrono::milliseconds d) { waits.push_back(d); });
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->window, b.handle);
  EXPECT_EQ(plan->label, fmt::format("window:{}", b.handle));
  EXPECT_EQ(plan->rect, b.rect);
  EXPECT_EQ(waits, std::vector<std::chrono::milliseconds>{200ms});
  EXPECT_TRUE(in_front(b.handle));
  auto missing = plan_capture({CaptureTarget::Kind::app, std::nullopt, "gamma"}, **desktop, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "no window matches gamma. Open apps: ");
}

// A bare X server: no window manager lists the windows or says which is active, so the
// server's own top-level windows and its input focus answer.
TEST(DesktopWindowsX11, WithoutAWindowManagerTheServerSaysWhatIsOpenAndFocused) {
  START_XVFB(x);
  if (system("command -v xev >/dev/null 2>&1") != 0) GTEST_SKIP() << "xev is not installed";
  auto desktop = platform::open_x11_desktop(x.name().c_str());
  ASSERT_TRUE(desktop) << desktop.error().message;
  auto opened = [&](const std::string& title) {
    return [&desktop, title](Xev&) {
      for (const auto& w : (*desktop)->list_desktop_windows())
        if (w.title == title) return true;
      return false;
    };
  };
  auto alpha = start_client(x.name(), "xev -name alpha -geometry 300x200+50+60", opened("alpha"));
  ASSERT_TRUE(alpha) << "xev alpha did not start";
  auto beta = start_client(x.name(), "xev -name beta -geometry 300x200+500+60", opened("beta"));
  ASSERT_TRUE(beta) << "xev beta did not start";
  auto windows = (*desktop)->list_desktop_windows();
  ASSERT_EQ(windows.size(), 2u);
  EXPECT_EQ(windows[0].title, "beta");  // mapped last, so on top
  EXPECT_EQ(windows[1].title, "alpha");
  const auto a = windows[1];
  const auto b = windows[0];
  EXPECT_EQ(a.rect, (platform::WindowRect{50, 60, 354, 264}));  // xev's border is 2 pixels wide
  EXPECT_EQ((*desktop)->window_bounds(a.handle).value_or(platform::WindowRect{}), a.rect);

  // The focus follows the pointer until a window is given it. The pointer moves through XTest
  // on a connection of its own, which the server may serve after the desktop's next question:
  // the focus the move gives is awaited.
  auto focus_once = [&](std::optional<platform::WindowHandle> want) {
    auto focus = (*desktop)->foreground_window();
    for (const auto until = std::chrono::steady_clock::now() + 10s; focus != want && std::chrono::steady_clock::now() < until;
         focus = (*desktop)->foreground_window())
      std::this_thread::sleep_for(5ms);
    return focus;
  };
  auto input = platform::open_x11_input(x.name().c_str());
  ASSERT_TRUE(input);
  ASSERT_TRUE((*input)->move_pointer(100, 100));
  EXPECT_EQ(focus_once(a.handle), a.handle);
  ASSERT_TRUE((*input)->move_pointer(900, 600));
  EXPECT_EQ(focus_once(std::nullopt), std::nullopt);  // the root window
  EXPECT_TRUE((*desktop)->bring_window_to_front(a.handle));
  EXPECT_EQ((*desktop)->foreground_window(), a.handle);
  EXPECT_EQ((*desktop)->list_desktop_windows().front().handle, a.handle);
  EXPECT_TRUE((*desktop)->bring_window_to_front(b.handle));
  EXPECT_EQ((*desktop)->foreground_window(), b.handle);
  EXPECT_EQ((*desktop)->list_desktop_windows().front().handle, b.handle);
}

TEST(DesktopCaptureX11, PicturesOfTheRootWindow) {
  START_XVFB(x);
  if (system("command -v xev >/dev/null 2>&1") != 0) GTEST_SKIP() << "xev is not installed";
  auto capture = platform::open_x11_screen_capture(x.name().c_str());
  ASSERT_TRUE(capture) << capture.error().message;
  auto before = (*capture)->capture(100, 100, 40, 30);
  ASSERT_TRUE(before) << before.error().message;
  EXPECT_EQ(before->width, 40u);
  EXPECT_EQ(before->height, 30u);
  ASSERT_EQ(before->rgba.size(), 40u * 30 * 4);

  // xev's window, white, appears where it is mapped and nowhere else.
  Xev xev(x.name());
  ASSERT_TRUE(xev.wait_for("MapNotify", 1));
  std::optional<platform::RgbaImage> inside;
  const auto until = std::chrono::steady_clock::now() + 10s;
  const platform::RgbaImage white{40, 30, [] {
                                    std::vector<std::uint8_t> v;
                                    for (int i = 0; i < 40 * 30; ++i) v.insert(v.end(), {255, 255, 255, 255});
                                    return v;
                                  }()};
  while (std::chrono::steady_clock::now() < until) {
    auto now = (*capture)->capture(100, 100, 40, 30);
    ASSERT_TRUE(now);
    inside = *now;
    if (*inside == white) break;
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(*inside, white);
  EXPECT_NE(*before, white);
  auto outside = (*capture)->capture(1000, 600, 40, 30);
  ASSERT_TRUE(outside);
  EXPECT_EQ(*outside, *before) << "the root away from the window is as it was";

  for (auto [cx, cy, w, h] : {std::array<std::int64_t, 4>{1900, 0, 40, 30}, {-5, 0, 10, 10}, {0, 0, 0, 10}}) {
    SCOPED_TRACE(testing::Message() << cx << "," << cy << " " << w << "x" << h);
    auto refused = (*capture)->capture(static_cast<std::int32_t>(cx), static_cast<std::int32_t>(cy),
                                       static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h));
    EXPECT_FALSE(refused);
  }
  EXPECT_TRUE((*capture)->capture(1880, 1050, 40, 30));  // the bottom-right corner
}

}  // namespace
}  // namespace qv::computer_use
