// Which listed windows are apps, which app a name means, what sits above a window, and the
// monitor fallback.

#include <gtest/gtest.h>

#include "app/computer_use/windows.h"

namespace qv::computer_use {
namespace {

// Builds window and monitor lists by hand and checks the selection rules on them, with no desktop
// needed. This helper fills in the fields the rules read most, and the tests set the others, such
// as owner, process or the minimized flag, on the returned copy. Rectangles are left, top, right,
// bottom, in desktop coordinates that may be negative. Window lists run from the topmost window
// down.
DesktopWindow window(std::string title, std::string cls, std::string app, WindowRect rect) {
  DesktopWindow w;
  w.title = std::move(title);
  w.class_name = std::move(cls);
  w.app_name = std::move(app);
  w.rect = rect;
  return w;
}

TEST(DesktopWindows, AppWindows) {
  struct Case {
    const char* what;
    DesktopWindow w;
    bool app;
  };
  auto minimized = window("Notes", "Notepad", "notepad", {0, 0, 800, 600});
  minimized.minimized = true;
  auto tool = window("Palette", "Tool", "paint", {0, 0, 800, 600});
  tool.tool_window = true;
  // The size limits are inclusive: {10, 10, 130, 90} is 130 - 10 = 120 wide and 90 - 10 = 80 high
  // and passes, while one pixel less either way fails. The desktop, taskbar, menu and tooltip rows
  // are all larger than that, so their size cannot be what rejects them.
  const Case cases[] = {
      {"ordinary", window("Notes", "Notepad", "notepad", {0, 0, 800, 600}), true},
      {"119 wide", window("Narrow", "X", "x", {0, 0, 119, 600}), false},
      {"120 x 80", window("Small", "X", "x", {10, 10, 130, 90}), true},
      {"120 x 79", window("Small", "X", "x", {10, 10, 130, 89}), false},
      {"negative origin", window("Left", "X", "x", {-1900, -20, -1000, 500}), true},
      {"minimized", minimized, false},
      {"tool window", tool, false},
      {"desktop", window("", "Progman", "explorer", {0, 0, 1920, 1080}), false},
      {"worker", window("", "WorkerW", "explorer", {0, 0, 1920, 1080}), false},
      {"taskbar", window("", "Shell_TrayWnd", "explorer", {0, 1040, 1920, 1080 + 400}), false},
      {"second taskbar", window("", "Shell_SecondaryTrayWnd", "explorer", {0, 0, 1920, 200}), false},
      {"menu", window("", "#32768", "notepad", {0, 0, 300, 300}), false},
      {"tooltip", window("", "tooltips_class32", "notepad", {0, 0, 300, 300}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_app_window(c.w), c.app);
  }
  // Class names are compared with letter case.
  EXPECT_TRUE(is_shell_class("Progman"));
  EXPECT_FALSE(is_shell_class("progman"));
}

TEST(DesktopWindows, NameMatches) {
  const auto notepad = window("Untitled - Notepad", "Notepad", "notepad", {0, 0, 800, 600});
  const auto accented = window("Café Menu", "X", "Écrire", {0, 0, 800, 600});
  struct Case {
    const DesktopWindow* w;
    const char* name;
    bool matches;
  };
  // Case is ignored, outer blanks are trimmed and one trailing ".exe" is dropped, then the rest
  // may match part of a name. "notepad.exe.exe" thus becomes "notepad.exe", which occurs nowhere,
  // and ".exe" becomes empty, which matches nothing. Case folding covers É and é, but accents are
  // kept: "ecrire" is not "écrire".
  const Case cases[] = {
      {&notepad, "Notepad.EXE ", true}, {&notepad, "notepad", true},   {&notepad, "note", true},
      {&notepad, "untitled", true},     {&notepad, ".exe", false},     {&notepad, "", false},
      {&notepad, " \u00a0 ", false},    {&notepad, "word", false},     {&notepad, "notepad.exe.exe", false},
      {&accented, "écrire", true},      {&accented, "CAFÉ", true},     {&accented, "ecrire", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(window_matches_app(*c.w, c.name), c.matches);
  }
}

TEST(DesktopWindows, RelatedWindowsAbove) {
  std::vector<DesktopWindow> list;
  auto add = [&](std::string cls, std::uint32_t pid, std::optional<WindowHandle> owner, bool minimized) {
    DesktopWindow w = window("w", std::move(cls), "app", {0, 0, 400, 400});
    // The handle is the index plus 100, so the target at index 6 gets 106, the owner that entry 4
    // names before the target is added. Inserting an entry earlier shifts these numbers.
    w.handle = static_cast<WindowHandle>(list.size() + 100);
    w.process_id = pid;
    w.owner = owner;
    w.minimized = minimized;
    list.push_back(w);
  };
  add("#32768", 9, std::nullopt, false);       // 0: another program's popup menu: kept
  add("Dialog", 1, std::nullopt, false);       // 1: a dialog of the target's process: kept
  add("Other", 2, std::nullopt, false);        // 2: unrelated: dropped
  add("Dialog", 1, std::nullopt, true);        // 3: minimised, same process: dropped
  add("Owned", 3, WindowHandle{106}, false);   // 4: owned by the target: kept
  add("Shell_TrayWnd", 1, std::nullopt, false);  // 5: shell class: dropped
  add("Target", 1, std::nullopt, false);       // 6: the target
  add("Below", 1, std::nullopt, false);        // 7: below the target: never
  // Entry 4 has another process id, so ownership alone keeps it; entry 5 shares the target's
  // process and is still dropped for its class.
  EXPECT_EQ(related_windows_above(list, 6), (std::vector<std::size_t>{0, 1, 4}));
  EXPECT_TRUE(related_windows_above(list, 0).empty());
  // An index past the eight entries gives an empty result.
  EXPECT_TRUE(related_windows_above(list, 99).empty());
}

TEST(DesktopWindows, MonitorFallback) {
  DisplayInfo left{.name = "L", .x = -1920, .y = 0, .width = 1920, .height = 1080};
  DisplayInfo main{.name = "M", .x = 0, .y = 0, .width = 2560, .height = 1440, .primary = true};
  DisplayInfo above{.name = "A", .x = 0, .y = -1080, .width = 1920, .height = 1080};
  const std::vector<DisplayInfo> all = {left, main, above};
  struct Case {
    std::int32_t x, y;
    std::optional<std::string> name;
  };
  // Left and top edges belong to a monitor, right and bottom edges do not: M covers x 0 to 2559,
  // so 2560 is on none, and -1 falls on L.
  const Case points[] = {{-1, 0, "L"},       {-1920, 1079, "L"}, {0, 0, "M"},          {2559, 1439, "M"},
                         {2560, 0, std::nullopt}, {5, -1, "A"},  {-1921, 0, std::nullopt}, {0, 1440, std::nullopt}};
  for (const auto& c : points) {
    SCOPED_TRACE(testing::Message() << c.x << "," << c.y);
    auto m = monitor_containing(all, c.x, c.y);
    EXPECT_EQ(m ? m->name : std::nullopt, c.name);
  }
  // A monitor already found wins over the primary one. Without it the primary is taken, then the
  // first listed; an empty list is an error, and a failed listing passes its own error on.
  EXPECT_EQ(monitor_or_primary(left, all)->name, "L");
  EXPECT_EQ(monitor_or_primary(std::nullopt, all)->name, "M");
  EXPECT_EQ(monitor_or_primary(std::nullopt, std::vector<DisplayInfo>{left, above})->name, "L");
  EXPECT_EQ(monitor_or_primary(std::nullopt, std::vector<DisplayInfo>{}).error().message, "no monitor");
  EXPECT_EQ(monitor_or_primary(std::nullopt, Result<std::vector<DisplayInfo>>(Error("X is gone"))).error().message,
            "X is gone");
}

}  // namespace
}  // namespace qv::computer_use
