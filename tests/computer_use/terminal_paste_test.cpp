// `type` into the focused window of a real desktop, Xvfb with openbox, the X11 clipboard and
// XTest input: xterm runs `cat` into a file, which shows what arrived. xterm stands in for
// each kind of window by the class it is given and the paste keys it is set to take: a
// terminal pasting the clipboard with ctrl+shift+v, a window pasting with ctrl+v, one that
// takes ctrl+v as something else, and xterm itself, which pastes no clipboard at all.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/computer_use/element_tree.h"
#include "app/computer_use/executor.h"
#include "app/core/json.h"
#include "app/platform/clipboard.h"
#include "tests/computer_use/desk_fakes.h"
#include "tests/computer_use/x_clients.h"
#include "tests/support/recorded_log.h"
#include "tests/support/temp_dir.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

std::string cat_output(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

TEST(TerminalPaste, TypedTextArrivesInTheFocusedWindowAndTheAnswerSaysHow) {
  if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (system("command -v xterm >/dev/null && command -v openbox >/dev/null && command -v xclip >/dev/null") != 0)
    GTEST_SKIP() << "xterm, openbox or xclip is not installed (scripts/install-deps --tests)";
  test::Xvfb x;
  ASSERT_FALSE(x.name().empty());
  const std::string name = x.name();
  auto wm = start_openbox(name);
  ASSERT_TRUE(wm) << "openbox did not start";
  auto opened = platform::open_x11_desktop(name.c_str());
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<platform::DesktopPlatform> desktop(std::move(*opened));
  auto clipboard_opened = platform::open_x11_clipboard(name.c_str());
  ASSERT_TRUE(clipboard_opened) << clipboard_opened.error().message;
  std::shared_ptr<platform::Clipboard> clipboard(std::move(*clipboard_opened));

  ComputerUseServices services;
  services.sources =
      std::make_shared<GivenDesk>(desktop, [name] { return platform::open_x11_screen_capture(name.c_str()); }, clipboard);
  services.input = [name] { return platform::open_x11_input(name.c_str()); };
  services.elements = std::make_shared<ElementTree>(
      []() -> Result<std::unique_ptr<platform::Accessibility>> { return Error("AT-SPI did not start"); });
  WaitClock clock;
  test::RecordedLog log;
  services.time = &clock;
  services.log = &log;
  auto call = [&services](const OrderedJson& input) {
    return run_computer_use(services, input.value("action", std::string()), input).text;
  };

  struct Case {
    const char* name;
    std::string window_class;
    std::string paste_binding;  // an xterm translation that pastes the clipboard; empty: xterm's own keys
    std::string verb;
  } cases[] = {
      {"xterm pastes no clipboard: the text is typed", "XTerm", "", "typed"},
      {"a terminal pasting with ctrl+shift+v", "Gnome-terminal", "Ctrl Shift <Key>V", "pasted"},
      {"a window pasting with ctrl+v", "Notes", "Ctrl <Key>v", "pasted"},
      {"a window that takes ctrl+v as something else: the text is typed after all", "Notes", "", "typed"},
  };
  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir.path() / fmt::format("cat-{}.txt", n++);
    std::string program = fmt::format("xterm -class {} -geometry 80x24+50+50", c.window_class);
    if (!c.paste_binding.empty())
      program += fmt::format(" -xrm \"*VT100.translations: #override {}: insert-selection(CLIPBOARD)\"", c.paste_binding);
    program += fmt::format(" -e sh -c \"exec cat > {}\"", out.string());
    const platform::DesktopWindow* listed = nullptr;
    std::vector<platform::DesktopWindow> windows;
    auto terminal = start_client(name, program, [&](Xev&) {
      listed = nullptr;
      windows = desktop->list_desktop_windows();
      for (const auto& w : windows)
        if (w.class_name == c.window_class) listed = &w;
      return listed != nullptr && std::filesystem::exists(out);
    });
    ASSERT_TRUE(terminal) << "xterm did not start: " << program;
    ASSERT_TRUE(desktop->bring_window_to_front(listed->handle));
    ASSERT_TRUE(clipboard->set_text(std::string("held before")));

    EXPECT_EQ(call({{"action", "type"}, {"text", "hello w"}, {"observe", "none"}}),
              fmt::format("Done: {} 7 characters.", c.verb));
    EXPECT_EQ(call({{"action", "key"}, {"keys", "enter"}, {"observe", "none"}}), "Done: pressed enter.");
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (cat_output(out) != "hello w\n" && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    EXPECT_EQ(cat_output(out), "hello w\n");
    auto held = clipboard->contents();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->text, "held before");
  }
}

}  // namespace
}  // namespace qv::computer_use
