// `type` into the focused window of a real desktop, Xvfb with openbox or with no window
// manager at all, the X11 clipboard and XTest input: xterm runs a recorder that writes every
// byte the terminal sends it, its tty in raw mode, so a stray control byte shows. xterm stands
// in for each kind of window by the class it is given and the paste keys it is set to take: a
// terminal pasting the clipboard with ctrl+shift+v, one that pastes on no key, a window
// pasting with ctrl+v, one that takes ctrl+v as something else, and xterm itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <vector>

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

struct Case {
  const char* name;
  std::string window_class;
  std::string paste_binding;  // an xterm translation that pastes the clipboard; empty: xterm's own keys
  std::string answer;
  std::string bytes;  // what reaches the program in the terminal
};

// Each case's xterm started, brought forward, given "hello w" and Enter.
void type_into_terminals(bool window_manager, const std::vector<Case>& cases) {
  test::Xvfb x;
  ASSERT_FALSE(x.name().empty());
  const std::string name = x.name();
  std::unique_ptr<Xev> wm;
  if (window_manager) {
    wm = start_openbox(name);
    ASSERT_TRUE(wm) << "openbox did not start";
  }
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

  test::TempDir dir;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir.path() / fmt::format("typed-{}.bin", n++);
    const std::string options =
        c.paste_binding.empty()
            ? std::string()
            : fmt::format("-xrm \"*VT100.translations: #override {}: insert-selection(CLIPBOARD)\"", c.paste_binding);
    const std::string program = recording_xterm(c.window_class, out, options);
    std::optional<platform::DesktopWindow> listed;
    auto terminal = start_client(name, program, [&](Xev&) {
      listed.reset();
      for (const auto& w : desktop->list_desktop_windows())
        if (w.class_name == c.window_class) listed = w;
      return listed && std::filesystem::exists(out);
    });
    ASSERT_TRUE(terminal) << "xterm did not start: " << program;
    ASSERT_TRUE(desktop->bring_window_to_front(listed->handle));
    ASSERT_TRUE(clipboard->set_text(std::string("held before")));

    EXPECT_EQ(call({{"action", "type"}, {"text", "hello w"}, {"observe", "none"}}), c.answer);
    EXPECT_EQ(call({{"action", "key"}, {"keys", "enter"}, {"observe", "none"}}), "Done: pressed enter.");
    EXPECT_EQ(recorded_bytes(out, c.bytes), c.bytes);
    auto held = clipboard->contents();
    ASSERT_TRUE(held);
    EXPECT_EQ(held->text, "held before");
  }
}

bool peers_missing() {
  return system("command -v xterm >/dev/null && command -v openbox >/dev/null && command -v xclip >/dev/null") != 0;
}

TEST(TerminalPaste, TypedTextArrivesInTheFocusedWindowAndTheAnswerSaysHow) {
  if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (peers_missing()) GTEST_SKIP() << "xterm, openbox or xclip is not installed (scripts/install-deps --tests)";
  type_into_terminals(
      true, {
                {"xterm pastes no clipboard: the text is typed", "XTerm", "", "Done: typed 7 characters.", "hello w\r"},
                {"a terminal is typed into, whichever keys it pastes on", "Gnome-terminal", "Ctrl Shift <Key>V",
                 "Done: typed 7 characters.", "hello w\r"},
                {"a terminal by its class that pastes on no key", "Footerm", "", "Done: typed 7 characters.",
                 "hello w\r"},
                {"a window pasting with ctrl+v", "Notes", "Ctrl <Key>v", "Done: pasted 7 characters.", "hello w\r"},
                {"a window that takes ctrl+v as something else: typed after all, and the answer says so", "Notes", "",
                 "Done: pressed ctrl+v, which pasted nothing, then typed 7 characters.", "\x16hello w\r"},
            });
}

// No window manager lists the windows: the server's input focus says which has the keys.
TEST(TerminalPaste, WithoutAWindowManagerTheFocusedTerminalIsTypedInto) {
  if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (peers_missing()) GTEST_SKIP() << "xterm, openbox or xclip is not installed (scripts/install-deps --tests)";
  type_into_terminals(
      false, {
                 {"xterm", "XTerm", "", "Done: typed 7 characters.", "hello w\r"},
                 {"a terminal by its class that pastes on no key", "Footerm", "", "Done: typed 7 characters.",
                  "hello w\r"},
                 {"a window pasting with ctrl+v", "Notes", "Ctrl <Key>v", "Done: pasted 7 characters.", "hello w\r"},
             });
}

}  // namespace
}  // namespace qv::computer_use
