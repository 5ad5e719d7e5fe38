// Capture planning on a recorded desktop of two monitors (one left of the primary, at a
// negative origin): which monitor and rectangle a target gives, which windows the element
// list describes, and how image pixels map back to the screen, for captures and zooms.

#include <gtest/gtest.h>

#include "app/computer_use/capture_plan.h"

namespace qv::computer_use {
namespace {

using Kind = CaptureTarget::Kind;

// The two monitors meet at x = 0: the left one covers -1920 to 0 and the main one 0 to 2560. It is
// listed first without being primary, so a fallback to the primary can be told from one to the
// first entry.
const DisplayInfo kLeft{.name = "left", .x = -1920, .y = 0, .width = 1920, .height = 1080};
const DisplayInfo kMain{.name = "main", .x = 0, .y = 0, .width = 2560, .height = 1440, .primary = true};

// Builds an ordinary visible window. The minimised and tool window flags keep their defaults, and
// a caller that needs one sets it afterwards.
DesktopWindow window(WindowHandle handle, std::string title, std::string cls, std::string app, WindowRect rect,
                     std::uint32_t pid) {
  DesktopWindow w;
  w.handle = handle;
  w.title = std::move(title);
  w.class_name = std::move(cls);
  w.app_name = std::move(app);
  w.rect = rect;
  w.process_id = pid;
  return w;
}

// A recorded desktop with the waits asked of it. Each test or case builds its own, because
// planning can bring a window forward and so change the state that a later plan would read.
struct Desktop {
  platform::RecordingDesktop desktop;
  std::vector<std::chrono::milliseconds> waits;
  // Notes the requested delay instead of sleeping. The lambda holds a pointer to this object, so a
  // Desktop has to be used where it was built and not copied or moved.
  SettleWait wait = [this](std::chrono::milliseconds d) { waits.push_back(d); };

  Desktop() {
    auto word = window(14, "Report", "OpusApp", "winword", {200, 200, 1200, 900}, 3);
    word.minimized = true;
    auto palette = window(15, "Palette", "Tool", "paint", {0, 0, 400, 400}, 4);
    palette.tool_window = true;
    // Windows are listed from the top of the stack down, which is why the menu, 10, counts as
    // above 11. The list mixes kinds the planner treats differently: a menu without a title, two
    // windows of one app, a minimised window, a tool window, the taskbar and the desktop itself.
    desktop.set_windows({
        window(10, "", "#32768", "explorer", {120, 120, 300, 400}, 5),
        window(11, "Untitled - Notepad", "Notepad", "notepad", {100, 100, 900, 700}, 1),
        window(12, "News - Chromium", "Chromium", "chrome", {-1800, 50, -200, 900}, 2),
        window(13, "Notes - Notepad", "Notepad", "notepad", {300, 300, 900, 700}, 7),
        word,
        palette,
        window(16, "", "Shell_TrayWnd", "explorer", {0, 1400, 2560, 1440}, 6),
        window(17, "Program Manager", "Progman", "explorer", {0, 0, 2560, 1440}, 6),
    });
    desktop.set_monitors({kLeft, kMain});
    // The foreground is set apart from the stacking order: Notepad has it although the menu is
    // listed above.
    desktop.set_foreground(11);
  }

  Result<CapturePlan> plan(CaptureTarget target) { return plan_capture(target, desktop, wait); }
};

// Shortens each listed window to handle, colon and tag, with a star when it is targeted.
// "11:front*" is the targeted front window, and "12:" is one with no tag.
std::vector<std::string> tags(const CapturePlan& plan) {
  std::vector<std::string> out;
  for (const auto& e : plan.listed) out.push_back(fmt::format("{}:{}{}", e.handle, e.tag, e.targeted ? "*" : ""));
  return out;
}

CaptureTarget app(std::string name) { return {Kind::app, std::nullopt, std::move(name)}; }
// Leaving out the display means the target names no monitor, so the planner picks it from the
// front window.
CaptureTarget screen(std::optional<std::uint64_t> display) { return {Kind::screen, display, ""}; }

TEST(CapturePlanning, TargetOfTheInput) {
  struct Case {
    const char* input;
    CaptureTarget expected;
  };
  // A blank or non-string app gives the default target. "screen" and "desktop" are recognised
  // after trimming and in any letter case, and an unusable display of -1 is dropped. Other names
  // keep their case and inner spaces, as in "Note Pad". "Taskbar" stays an app name here and gets
  // its special handling only in planning.
  const Case cases[] = {
      {R"({})", {}},
      {R"({"app":"  "})", {}},
      {R"({"app":5})", {}},
      {R"({"app":"Screen","display":1})", screen(1)},
      {R"({"app":" DESKTOP "})", screen(std::nullopt)},
      {R"({"app":"screen","display":-1})", screen(std::nullopt)},
      {R"({"app":" Note Pad "})", app("Note Pad")},
      {R"({"app":"Taskbar"})", app("Taskbar")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(capture_target_of(read_computer_action(OrderedJson::parse(c.input))), c.expected);
  }
}

TEST(CapturePlanning, FrontWindowTakesItsWholeMonitor) {
  Desktop d;
  auto plan = d.plan({});
  ASSERT_TRUE(plan) << plan.error().message;
  EXPECT_EQ(plan->label, "screen");
  EXPECT_FALSE(plan->window);
  EXPECT_FALSE(plan->region);
  EXPECT_EQ(plan->monitor.name, "main");
  // The plan covers the full monitor, 2560 by 1440 from its own origin, and not the 800 by 600 of
  // the front window.
  EXPECT_EQ(std::tie(plan->origin_x, plan->origin_y, plan->width, plan->height), std::make_tuple(0, 0, 2560u, 1440u));
  EXPECT_EQ(plan->front_window, 11);
  EXPECT_EQ(plan->front_text, "\"Untitled - Notepad\" (notepad)");
  // The menu above it, itself, the other app windows and the minimised one (not the tool
  // window or the desktop), then the taskbar.
  EXPECT_EQ(tags(*plan), (std::vector<std::string>{"10:on top*", "11:front*", "12:", "13:", "14:minimized", "16:taskbar"}));
  // Entries 1 and 2 are windows 11 and 12 in the order just checked, so these lines depend on that
  // order.
  EXPECT_TRUE(plan->listed[2].chromium);
  EXPECT_FALSE(plan->listed[1].chromium);
  // Capturing a monitor must leave the desktop as it was, so no window is brought forward.
  EXPECT_TRUE(d.desktop.brought().empty());
}

// A Chromium window is known by the class X11 gives it; its sparse tree is asked again.
TEST(CapturePlanning, ChromiumWindowsByTheirClass) {
  // Names are accepted with a channel suffix, as in "Google-chrome-beta", but "Chromiumish" is
  // not, so matching on a bare prefix would be too wide. An empty class is not Chromium either.
  const std::pair<const char*, bool> cases[] = {
      {"Chromium", true},          {"chromium-browser", true}, {"Google-chrome", true},  {"Google-chrome-beta", true},
      {"Google-chrome-unstable", true}, {"Microsoft-edge", true}, {"Brave-browser", true}, {"Vivaldi-stable", true},
      {"Opera", true},             {"firefox", false},         {"Chromiumish", false},   {"XTerm", false},
      {"", false},
  };
  for (const auto& [class_name, chromium] : cases) {
    SCOPED_TRACE(class_name);
    Desktop d;
    d.desktop.set_windows({window(21, "Page", class_name, "browser", {0, 0, 800, 600}, 9)});
    d.desktop.set_foreground(21);
    auto plan = d.plan({});
    ASSERT_TRUE(plan) << plan.error().message;
    ASSERT_FALSE(plan->listed.empty());
    EXPECT_EQ(plan->listed[0].chromium, chromium);
  }
}

TEST(CapturePlanning, MonitorChoice) {
  struct Case {
    const char* what;
    CaptureTarget target;
    std::optional<WindowHandle> foreground;
    std::string monitor;
    std::optional<WindowHandle> front;
  };
  // Indexes follow the order given to set_monitors, so 0 is left and 1 is main. The front window
  // is reported independently of the monitor: screen(0) shows left while 11 on main is still the
  // front. An index past the end falls back to the front window's monitor, and the huge one must
  // not wrap round to a valid index. With no usable foreground the first app window serves, which
  // is 11 because the menu before it is skipped.
  const Case cases[] = {
      {"front window on the left monitor", {}, 12, "left", 12},
      {"screen by index", screen(0), 11, "left", 11},
      {"screen by the second index", screen(1), 12, "main", 12},
      {"index out of range: the front window's monitor", screen(5), 12, "left", 12},
      {"huge index", screen(UINT64_MAX), 11, "main", 11},
      {"no foreground: the first app window", screen(std::nullopt), std::nullopt, "main", 11},
      {"a minimised foreground is passed over", {}, 14, "main", 11},
      {"the foreground may be a window no app test accepts", {}, 10, "main", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desktop d;
    d.desktop.set_foreground(c.foreground);
    auto plan = d.plan(c.target);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->monitor.name, c.monitor);
    // The origin follows the chosen monitor, so points in a capture of the left one map to
    // negative x.
    EXPECT_EQ(plan->origin_x, c.monitor == "left" ? -1920 : 0);
    EXPECT_EQ(plan->front_window, c.front);
  }
}

TEST(CapturePlanning, WithoutUserWindowsOnlyTheTaskbarIsListed) {
  Desktop d;
  // Only shell windows remain. The desktop window, 17, is never listed, and there is no front
  // window to describe or to choose a monitor by.
  d.desktop.set_windows({window(16, "", "Shell_TrayWnd", "explorer", {0, 1400, 2560, 1440}, 6),
                         window(17, "Program Manager", "Progman", "explorer", {0, 0, 2560, 1440}, 6)});
  d.desktop.set_foreground(std::nullopt);
  auto plan = d.plan({});
  ASSERT_TRUE(plan);
  EXPECT_EQ(tags(*plan), (std::vector<std::string>{"16:taskbar"}));
  EXPECT_FALSE(plan->front_text);
  EXPECT_FALSE(plan->front_window);
  // With nothing in front the plan uses main, which is the primary monitor and not the first in
  // the list.
  EXPECT_EQ(plan->monitor.name, "main");

  d.desktop.set_foreground(16);  // the taskbar in front is named once
  plan = d.plan({});
  ASSERT_TRUE(plan);
  // The front tag replaces the taskbar tag, and the bar now also counts as targeted.
  EXPECT_EQ(tags(*plan), (std::vector<std::string>{"16:front*"}));
}

TEST(CapturePlanning, AtMostTwelveOtherWindows) {
  Desktop d;
  std::vector<DesktopWindow> many;
  // Twenty windows, 100 to 119, exceed the limit, and the front one is taken from the middle so
  // that its move to the head of the list can be seen.
  for (WindowHandle h = 100; h < 120; ++h)
    many.push_back(window(h, fmt::format("doc {}", h), "Edit", "editor", {0, 0, 500, 500}, static_cast<std::uint32_t>(h)));
  d.desktop.set_windows(many);
  d.desktop.set_foreground(105);
  auto plan = d.plan({});
  ASSERT_TRUE(plan);
  // Thirteen entries are the front window plus twelve others. After 105 come 100 to 104 and then
  // 106 to 112, so the front window is not repeated and does not use up one of the twelve.
  ASSERT_EQ(plan->listed.size(), 13u);
  EXPECT_EQ(plan->listed[0].handle, 105);
  EXPECT_EQ(plan->listed[1].handle, 100);
  EXPECT_EQ(plan->listed[12].handle, 112);
}

TEST(CapturePlanning, AppTargets) {
  struct Case {
    const char* what;
    CaptureTarget target;
    std::string label;
    WindowRect rect;
    std::vector<std::string> listed;
    std::vector<WindowHandle> brought;
  };
  // A name may match the app, with or without ".exe", or part of the title. Of the two Notepad
  // windows the one in front, 11, is chosen, and being in front already it is not raised. The
  // taskbar is never raised. The menu is listed over it although it ends at y 400 and the bar
  // starts at 1400, so overlap is not needed, while windows 11 to 15 above the bar are left out.
  const Case cases[] = {
      {"an app behind is brought forward", app("chrome"), "window:12", {-1800, 50, -200, 900}, {"12:front*"}, {12}},
      {"by title, letter case ignored", app("NEWS"), "window:12", {-1800, 50, -200, 900}, {"12:front*"}, {12}},
      {"the foreground app is not brought again", app("notepad.exe"), "window:11", {100, 100, 900, 700},
       {"10:on top*", "11:front*"}, {}},
      {"the taskbar is captured where it is, with the popup menu above it", app("TaskBar"), "window:16",
       {0, 1400, 2560, 1440}, {"10:on top*", "16:front*"}, {}},
      // Raised above the menu, so the stacking order read after bringing it forward has
      // nothing above it.
      {"a tool window matches when no app window does", app("paint"), "window:15", {0, 0, 400, 400},
       {"15:front*"}, {15}},
      {"a minimised match is restored", app("report"), "window:14", {200, 200, 1200, 900}, {"14:front*"}, {14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Desktop d;
    auto plan = d.plan(c.target);
    ASSERT_TRUE(plan) << plan.error().message;
    EXPECT_EQ(plan->label, c.label);
    // For an app target the captured window is reported as the front one, even for the taskbar,
    // which does not hold the foreground.
    EXPECT_EQ(plan->window, plan->front_window);
    EXPECT_TRUE(plan->region);
    // Each rectangle here lies within one monitor, so it comes back uncut and its left edge is the
    // capture's origin.
    EXPECT_EQ(plan->rect, c.rect);
    EXPECT_EQ(plan->origin_x, c.rect.left);
    EXPECT_EQ(plan->width, static_cast<std::uint32_t>(c.rect.right - c.rect.left));
    EXPECT_EQ(tags(*plan), c.listed);
    EXPECT_EQ(d.desktop.brought(), c.brought);
    // There is one settling wait for each window brought forward and none otherwise, so a window
    // already in place costs no delay.
    EXPECT_EQ(d.waits.size(), c.brought.size());
    for (auto w : d.waits) EXPECT_EQ(w, std::chrono::milliseconds(200));
  }
}

TEST(CapturePlanning, AppTargetGeometryAndFailures) {
  {
    SCOPED_TRACE("half off the right edge: captured up to the edge");
    Desktop d;
    // The window runs from x 2000 to 3000 and the main monitor ends at 2560, which leaves 2560 -
    // 2000 = 560 pixels to capture.
    d.desktop.set_windows({window(20, "Wide", "X", "wide", {2000, 100, 3000, 500}, 9)});
    auto plan = d.plan(app("wide"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->rect, (WindowRect{2000, 100, 2560, 500}));
    EXPECT_EQ(plan->width, 560u);
    EXPECT_EQ(plan->monitor.name, "main");
  }
  {
    SCOPED_TRACE("a window that moved is read where it is now");
    Desktop d;
    // Changes only what a fresh bounds query returns and leaves the listing at the old place, so
    // the result shows which of the two the plan used.
    d.desktop.set_bounds(12, WindowRect{-1000, 10, -500, 300});
    auto plan = d.plan(app("chrome"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->rect, (WindowRect{-1000, 10, -500, 300}));
    EXPECT_EQ(plan->monitor.name, "left");
  }
  {
    SCOPED_TRACE("bounds that cannot be read fall back to the listing");
    Desktop d;
    // A failed bounds query is not fatal: the rectangle from the window listing is used instead.
    d.desktop.set_bounds(12, Error("gone"));
    auto plan = d.plan(app("chrome"));
    ASSERT_TRUE(plan);
    EXPECT_EQ(plan->rect, (WindowRect{-1800, 50, -200, 900}));
  }
  {
    SCOPED_TRACE("a window kept behind is captured where it is");
    Desktop d;
    d.desktop.refuse_foreground(true);
    auto plan = d.plan(app("chrome"));
    ASSERT_TRUE(plan);
    // The desktop refused the switch, so 11 still has the foreground, yet the plan goes ahead with
    // 12 as its window.
    EXPECT_EQ(d.desktop.foreground_window(), 11);
    EXPECT_EQ(plan->window, 12);
  }
  struct Failure {
    const char* what;
    std::vector<DesktopWindow> windows;
    CaptureTarget target;
    std::string error;
  };
  // The message names notepad once for its two windows. It leaves out the minimised winword and
  // the tool window paint, although both can be matched by name, and also the shell's explorer.
  // "Program Manager" is the exact title of window 17 and still finds nothing. A window that
  // matches but lies outside every monitor is reported by its title.
  const Failure failures[] = {
      {"no match names the open apps, sorted, once each", {}, app("excel"),
       "no window matches excel. Open apps: chrome, notepad"},
      {"a shell window never matches by name", {}, app("Program Manager"),
       "no window matches Program Manager. Open apps: chrome, notepad"},
      {"wholly outside every monitor", {window(21, "Lost", "X", "lost", {5000, 5000, 5200, 5200}, 9)}, app("lost"),
       "Lost is off screen"},
      {"no taskbar", {window(21, "Lost", "X", "lost", {0, 0, 200, 200}, 9)}, app("taskbar"),
       "no window matches taskbar. Open apps: lost"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.what);
    Desktop d;
    // An empty list in a case means that the standard desktop is kept.
    if (!c.windows.empty()) d.desktop.set_windows(c.windows);
    auto plan = d.plan(c.target);
    ASSERT_FALSE(plan);
    EXPECT_EQ(plan.error().message, c.error);
  }
  // Both kinds of target need the monitors. An empty list has its own message, while a failure to
  // read them is passed on with its text unchanged.
  for (auto target : {CaptureTarget{}, app("chrome")}) {
    Desktop d;
    d.desktop.set_monitors({});
    EXPECT_EQ(d.plan(target).error().message, "no monitor");
    d.desktop.fail_monitors("the display server is gone");
    EXPECT_EQ(d.plan(target).error().message, "the display server is gone");
  }
}

// Sets only the size, so the plan has no window, no region and a zero origin.
CapturePlan sized(std::uint32_t w, std::uint32_t h) {
  CapturePlan plan;
  plan.width = w;
  plan.height = h;
  return plan;
}

TEST(CaptureGeometryTest, ImageSizeAndScale) {
  struct Case {
    std::uint32_t w, h, iw, ih;
    double scale;
  };
  // The longer side is limited to 1280 and smaller captures keep their size. The scale is screen
  // pixels per image pixel: 1920 / 1280 = 1.5, and 1080 / 1.5 = 720. The shorter side is rounded
  // but held to at least 1, as 3000x1 would otherwise give 0. An empty capture gives zeros
  // throughout.
  const Case cases[] = {
      {2560, 1440, 1280, 720, 2.0},   {1280, 1024, 1280, 1024, 1.0}, {1920, 1080, 1280, 720, 1.5},
      {1281, 100, 1280, 100, 1281.0 / 1280}, {1080, 1920, 720, 1280, 1.5}, {3000, 1, 1280, 1, 3000.0 / 1280},
      {560, 400, 560, 400, 1.0},      {0, 0, 0, 0, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    const auto g = capture_geometry(sized(c.w, c.h));
    EXPECT_EQ(g.image_width, c.iw);
    EXPECT_EQ(g.image_height, c.ih);
    EXPECT_DOUBLE_EQ(g.scale, c.scale);
  }
  CapturePlan windowed = sized(100, 100);
  windowed.window = 7;
  windowed.rect = {1, 2, 101, 102};
  // A window alone does not put its rectangle into the geometry; the region flag decides that.
  EXPECT_FALSE(capture_geometry(windowed).rect);
  windowed.region = true;
  EXPECT_EQ(capture_geometry(windowed).rect, (WindowRect{1, 2, 101, 102}));
}

TEST(CaptureGeometryTest, ImageToScreen) {
  CaptureGeometry g{.scale = 2.0, .origin_x = 1920, .origin_y = 0, .image_width = 1280, .image_height = 720};
  CaptureGeometry odd{.scale = 1.5, .origin_x = -1920, .origin_y = -100, .image_width = 1280, .image_height = 720};
  CaptureGeometry far{.scale = 3.0, .origin_x = 2147483000, .origin_y = -2147483000};
  struct Case {
    std::optional<CaptureGeometry> geometry;
    std::int32_t x, y;
    ScreenPoint expected;
  };
  // A point is multiplied by the scale, rounded and added to the origin: 1920 + 100 × 2 = 2120.
  // Without a capture it is taken as a screen point already. In the far case 2147483000 + 3000
  // passes the 32-bit limit, so the sum needs a wider type before it is held to the range.
  const Case cases[] = {
      {g, 100, 50, {2120, 100}},
      {std::nullopt, 100, 50, {100, 50}},
      {odd, 1, -1, {-1918, -102}},  // 1.5 rounds away from zero both ways
      {odd, 0, 0, {-1920, -100}},
      {far, 1000, -1000, {2147483647, -2147483648}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    EXPECT_EQ(map_image_point(c.geometry, c.x, c.y), c.expected);
  }
  CaptureSlots slots;
  EXPECT_EQ(slots.image_to_screen(100, 50), (ScreenPoint{100, 50}));
  slots.set_latest_capture(g);
  EXPECT_EQ(slots.image_to_screen(100, 50), (ScreenPoint{2120, 100}));
  // The latest geometry and the last target are separate slots, so setting the first leaves the
  // second empty.
  EXPECT_FALSE(slots.last_capture_target());
  slots.set_last_capture_target(app("notepad"));
  EXPECT_EQ(slots.last_capture_target(), app("notepad"));
}

// Takes raw JSON text, so a case can also pass a malformed region, and sends it through the same
// reading as a real call.
ComputerAction region(std::string json) { return read_computer_action(OrderedJson::parse(R"({"region":)" + json + "}")); }

TEST(ZoomPlanning, RegionAndSize) {
  const std::vector<DisplayInfo> monitors = {kLeft, kMain};
  // Both geometries start at the screen origin, which is also the origin of the main monitor, so
  // screen and monitor coordinates agree in this test.
  const CaptureGeometry at1{.scale = 1.0, .image_width = 2560, .image_height = 1440};
  const CaptureGeometry at2{.scale = 2.0, .image_width = 1280, .image_height = 720};
  struct Case {
    const char* what;
    CaptureGeometry geometry;
    std::string region;
    std::array<std::int32_t, 4> image;  // left, top, right, bottom
    std::array<std::int64_t, 4> screen;  // x, y relative to the monitor, width, height
    ZoomSize size;
    std::string scale;
  };
  // The region is sorted, clamped to the image and multiplied by the capture's scale to get screen
  // pixels. The zoom is three times that, up to 1280 on the longer side: 900x400 would be 2700
  // wide, so it becomes 1280 by 400 × 1280 / 900 = 569. The printed factor is in capture pixels,
  // not screen pixels: at scale 2 a region 100 wide shown at 600 gives 100 / 600 = 0.167.
  const Case cases[] = {
      {"corners in any order", at1, "[50, 60, 10, 20]", {10, 20, 50, 60}, {10, 20, 40, 40}, {120, 120}, "0.333"},
      {"a small region is enlarged three times", at1, "[0, 0, 100, 50]", {0, 0, 100, 50}, {0, 0, 100, 50}, {300, 150}, "0.333"},
      {"a large one to 1280 on its longer side", at1, "[0, 0, 900, 400]", {0, 0, 900, 400}, {0, 0, 900, 400}, {1280, 569}, "0.703"},
      {"at scale 2 the same region covers twice the screen", at2, "[0, 0, 100, 50]", {0, 0, 100, 50}, {0, 0, 200, 100}, {600, 300}, "0.167"},
      {"clamped to the image", at2, "[-50, -50, 2000, 2000]", {0, 0, 1280, 720}, {0, 0, 2560, 1440}, {1280, 720}, "1.000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto zoom = plan_zoom(c.geometry, region(c.region), monitors);
    ASSERT_TRUE(zoom) << zoom.error().message;
    EXPECT_EQ((std::array<std::int32_t, 4>{zoom->left, zoom->top, zoom->right, zoom->bottom}), c.image);
    EXPECT_EQ((std::array<std::int64_t, 4>{zoom->x, zoom->y, zoom->width, zoom->height}), c.screen);
    const ZoomSize size = zoom_size(zoom->width, zoom->height);
    EXPECT_EQ(size, c.size);
    // The text is built from the expected values, so it also checks that the offsets quoted are
    // the corrected left and top and not the corners as typed.
    EXPECT_EQ(zoom_text(*zoom, size),
              fmt::format("Zoom of [{}, {}, {}, {}] of the last capture, at {}x{}. Coordinates still refer to the last "
                          "capture: a point (x, y) in this zoom is ({} + x×{}, {} + y×{}) there.",
                          c.image[0], c.image[1], c.image[2], c.image[3], c.size.width, c.size.height, c.image[0],
                          c.scale, c.image[1], c.scale));
  }
}

TEST(ZoomPlanning, OnTheLeftMonitorAndAcrossTheEdge) {
  const std::vector<DisplayInfo> monitors = {kLeft, kMain};
  // A capture of the left monitor: its image points lie at negative screen x.
  const CaptureGeometry left{.scale = 1.5, .origin_x = -1920, .origin_y = 0, .image_width = 1280, .image_height = 720};
  // Image x 100 is screen x -1920 + 150 = -1770, which lies 150 from the left monitor's edge. The
  // size scales alike: 100x50 becomes 150x75.
  auto zoom = plan_zoom(left, region("[100, 100, 200, 150]"), monitors);
  ASSERT_TRUE(zoom) << zoom.error().message;
  EXPECT_EQ(zoom->monitor.name, "left");
  EXPECT_EQ((std::array<std::int64_t, 4>{zoom->x, zoom->y, zoom->width, zoom->height}),
            (std::array<std::int64_t, 4>{150, 150, 150, 75}));
  // A screen-wide capture whose region spans both monitors is cut at its midpoint's monitor.
  const CaptureGeometry both{.scale = 1.0, .origin_x = -1920, .origin_y = 0, .image_width = 4480, .image_height = 1440};
  // The region covers screen x from -120 to 280. Its midpoint, 80, is on main, so the 120 pixels
  // on the left monitor are cut and 280 remain.
  zoom = plan_zoom(both, region("[1800, 0, 2200, 100]"), monitors);
  ASSERT_TRUE(zoom);
  EXPECT_EQ(zoom->monitor.name, "main");
  EXPECT_EQ((std::array<std::int64_t, 4>{zoom->x, zoom->y, zoom->width, zoom->height}),
            (std::array<std::int64_t, 4>{0, 0, 280, 100}));
}

TEST(ZoomPlanning, Refusals) {
  const std::vector<DisplayInfo> monitors = {kLeft, kMain};
  const CaptureGeometry at1{.scale = 1.0, .image_width = 1920, .image_height = 1080};
  const CaptureGeometry nowhere{.scale = 1.0, .origin_x = 90000, .origin_y = 0, .image_width = 100, .image_height = 100};
  const CaptureGeometry flat{.scale = 0.0, .image_width = 100, .image_height = 100};
  struct Case {
    const char* what;
    std::optional<CaptureGeometry> geometry;
    std::string region;
    std::string error;
  };
  // A region with three numbers is dropped while reading, so it gets the same message as one that
  // is no list. Size is checked after clamping: on an image 1920 wide, 2000 to 2100 shrinks to
  // nothing. Each side counts, so 3 by 100 is refused. The monitor is looked up at the region's
  // centre, 90000 + 25. A scale of 0 passes the image checks but covers no screen pixels.
  const Case cases[] = {
      {"before any capture", std::nullopt, "[0, 0, 10, 10]", "capture first: zoom shows part of the latest capture"},
      {"three numbers", at1, "[0, 0, 10]", "zoom needs region: [x0, y0, x1, y1] in pixels of the latest capture"},
      {"not a list", at1, "\"0,0,10,10\"", "zoom needs region: [x0, y0, x1, y1] in pixels of the latest capture"},
      {"three pixels wide", at1, "[0, 0, 3, 100]", "the zoom region is too small or outside the image"},
      {"outside the image", at1, "[2000, 0, 2100, 100]", "the zoom region is too small or outside the image"},
      {"negative, clamped to nothing", at1, "[-100, -100, -10, -10]", "the zoom region is too small or outside the image"},
      {"no monitor under it", nowhere, "[0, 0, 50, 50]", "No monitor shows the point 90025, 25."},
      {"no screen pixels", flat, "[0, 0, 50, 50]", "the zoom region is off screen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto zoom = plan_zoom(c.geometry, region(c.region), monitors);
    ASSERT_FALSE(zoom);
    EXPECT_EQ(zoom.error().message, c.error);
  }
}

TEST(ZoomPlanning, Size) {
  struct Case {
    std::uint32_t w, h;
    ZoomSize expected;
  };
  // Tripling stops where the longer side would pass 1280: 427 × 3 = 1281, so 427x10 becomes
  // 1280x30. Larger areas are shrunk to fit, and neither side falls below 1, even for an empty
  // area.
  const Case cases[] = {{100, 50, {300, 150}}, {900, 400, {1280, 569}}, {1280, 720, {1280, 720}}, {2560, 1440, {1280, 720}},
                        {427, 10, {1280, 30}},  {0, 0, {1, 1}},          {1, 1000, {1, 1280}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(zoom_size(c.w, c.h), c.expected);
  }
}

}  // namespace
}  // namespace qv::computer_use
