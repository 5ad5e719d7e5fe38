// The list_apps and list_windows answers over a recorded desktop, and the batch check.

#include <gtest/gtest.h>

#include "app/computer_use/desktop_lists.h"

namespace qv::computer_use {
namespace {

// Fills a record with an 800 by 600 rectangle at the origin, so a window counts as big enough to
// list unless a test shrinks it. The strings are taken by value and moved in.
platform::DesktopWindow window(platform::WindowHandle h, std::string title, std::string cls, std::string app,
                               bool minimized = false) {
  platform::DesktopWindow w;
  w.handle = h;
  w.title = std::move(title);
  w.class_name = std::move(cls);
  w.app_name = std::move(app);
  w.rect = {0, 0, 800, 600};
  w.minimized = minimized;
  return w;
}

TEST(DesktopLists, AppsAndWindows) {
  platform::RecordingDesktop desktop;
  auto tool = window(5, "Palette", "Tool", "paint");
  tool.tool_window = true;
  auto tiny = window(6, "Tip", "X", "tipper");
  tiny.rect = {0, 0, 50, 20};
  // Windows 5, 6 and 7 must appear in neither answer: a tool window, one of only 50 by 20, and the
  // untitled Shell_TrayWnd. Window 4 has no app name, so it is listed as a window but adds no app.
  // Windows 1 and 3 share one app, which must be named once.
  desktop.set_windows({window(1, "Notes - Notepad", "Notepad", "notepad"), window(2, "Doc \"1\"", "Word", "winword"),
                       window(3, "Other - Notepad", "Notepad", "notepad", true), window(4, "Unknown", "X", ""), tool,
                       tiny, window(7, "", "Shell_TrayWnd", "explorer"), window(8, "Chat", "Z", "Ärzte", true)});
  desktop.set_foreground(1);
  EXPECT_EQ(list_apps_text(desktop), R"({"apps":["notepad","winword","Ärzte"]})");
  // The whole text is compared, so member order and spacing count as well. The quotes in the title
  // of window 2 must come out escaped.
  EXPECT_EQ(list_windows_text(desktop),
            R"({"windows":[{"app":"notepad","title":"Notes - Notepad","focused":true,"minimized":false},)"
            R"({"app":"winword","title":"Doc \"1\"","focused":false,"minimized":false},)"
            R"({"app":"notepad","title":"Other - Notepad","focused":false,"minimized":true},)"
            R"({"app":"","title":"Unknown","focused":false,"minimized":false},)"
            R"({"app":"Ärzte","title":"Chat","focused":false,"minimized":true}]})");
  desktop.set_foreground(3);  // a minimised foreground is not focused
  EXPECT_EQ(list_windows_text(desktop).find("\"focused\":true"), std::string::npos);

  platform::RecordingDesktop empty;
  EXPECT_EQ(list_apps_text(empty), R"({"apps":[]})");
  EXPECT_EQ(list_windows_text(empty), R"({"windows":[]})");
}

TEST(DesktopLists, BatchCheck) {
  const std::string names =
      "click, double_click, triple_click, right_click, middle_click, hover, drag, scroll, type, key, set_value, "
      "select, focus, focus_app, wait";
  std::string sixteen = "[";
  for (int i = 0; i < 16; ++i) sixteen += std::string(i ? "," : "") + R"({"action":"wait"})";
  sixteen += "]";
  // Cutting at the last comma drops the sixteenth step and the bracket. This works because a step
  // has no comma of its own.
  std::string fifteen = sixteen.substr(0, sixteen.rfind(',')) + "]";
  struct Case {
    std::string steps;  // the `steps` member, or empty for none
    std::string error;  // empty: accepted
  };
  // The list and its length are checked before the steps' names. A step without an action is
  // reported with an empty name, hence the two spaces in that sentence. Names are case-sensitive,
  // and a batch cannot hold another batch.
  const Case cases[] = {
      {"", "batch needs steps: an array of actions"},
      {"[]", "batch needs steps: an array of actions"},
      {R"({"action":"click"})", "batch needs steps: an array of actions"},
      {sixteen, "a batch holds at most 15 steps; split it"},
      {fifteen, ""},
      {R"([{"action":"click","ref":"e1"},{"action":"capture"}])", "batch step action capture is not one of: " + names},
      {R"([{"action":"click"},{"ref":"e1"}])", "batch step action  is not one of: " + names},
      {R"([{"action":"batch","steps":[]}])", "batch step action batch is not one of: " + names},
      {R"([{"action":"Click"}])", "batch step action Click is not one of: " + names},
      {R"([{"action":"type","text":"hi"},{"action":"key","keys":"enter"}])", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.steps);
    // The steps text is pasted in unquoted, so a case can pass an object where an array belongs.
    const std::string input = c.steps.empty() ? R"({"action":"batch"})" : R"({"action":"batch","steps":)" + c.steps + "}";
    auto checked = check_batch(read_computer_action(OrderedJson::parse(input)));
    EXPECT_EQ(checked ? "" : checked.error().message, c.error);
  }
}

}  // namespace
}  // namespace qv::computer_use
