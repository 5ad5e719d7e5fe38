// `type` into the focused window of a real desktop, Xvfb with openbox or with no window
// manager at all, the X11 clipboard and XTest input: xterm runs a recorder that writes every
// byte the terminal sends it, its tty in raw mode, so a stray control byte shows. xterm stands
// in for each kind of window by the class and instance it is given, the program it runs as (a
// copy called notes names no terminal) and the paste keys it is set to take: a terminal
// pasting the clipboard with ctrl+shift+v, one that pastes on no key, one known only by its
// instance or only by its program, a window pasting with ctrl+v, one that takes ctrl+v as
// something else, and xterm itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <regex>
#include <vector>

#include "app/computer_use/element_tree.h"
#include "app/computer_use/executor.h"
#include "app/core/json.h"
#include "app/platform/clipboard.h"
#include "tests/computer_use/desk_fakes.h"
#include "tests/computer_use/element_peer.h"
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
  std::string instance = "";  // the WM_CLASS instance (-name); empty: xterm's own
  bool renamed = false;       // run a copy of xterm called "notes", so its process names no terminal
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
  const auto notes = dir.path() / "notes";
  std::string xterm = x_command(name, "command -v xterm").second;
  xterm.erase(xterm.find_last_not_of('\n') + 1);
  std::filesystem::copy_file(xterm, notes);
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto out = dir.path() / fmt::format("typed-{}.bin", n++);
    std::string options =
        c.paste_binding.empty()
            ? std::string()
            : fmt::format("-xrm \"*VT100.translations: #override {}: insert-selection(CLIPBOARD)\"", c.paste_binding);
    if (!c.instance.empty()) options += " -name " + c.instance;
    const std::string program = recording_xterm(c.window_class, out, options, c.renamed ? notes.string() : "xterm");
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
                 "hello w\r", "notes", true},
                // Neither class nor process says terminal: the instance name does.
                {"a terminal under another class and program, by its instance", "Notes", "",
                 "Done: typed 7 characters.", "hello w\r", "xterm", true},
                // Neither class nor instance: the process's program does.
                {"a terminal under another class and instance, by its program", "Notes", "",
                 "Done: typed 7 characters.", "hello w\r", "notes"},
                {"a window pasting with ctrl+v", "Notes", "Ctrl <Key>v", "Done: pasted 7 characters.", "hello w\r", "notes",
                 true},
                {"a window that takes ctrl+v as something else: typed after all, and the answer says so", "Notes", "",
                 "Done: pressed ctrl+v, which pasted nothing, then typed 7 characters.", "\x16hello w\r", "notes",
                 true},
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
                 {"a terminal by its instance", "Notes", "", "Done: typed 7 characters.", "hello w\r", "xterm", true},
                 {"a terminal by its program", "Notes", "", "Done: typed 7 characters.", "hello w\r", "notes"},
                 {"a window pasting with ctrl+v", "Notes", "Ctrl <Key>v", "Done: pasted 7 characters.", "hello w\r", "notes",
                 true},
             });
}

// The ref on the line of `text` that starts with `role` (after the indent), or 0.
std::uint32_t ref_of_role(const std::string& text, const std::string& role) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex("\\n *- " + role + R"([^\n]*\[e(\d+)\])"))) return std::stoul(m[1]);
  return 0;
}

// lxterminal's screen says what it is through the accessibility bus: a copy called notes,
// under the class Notes, is known as a terminal by that alone. `set_value` on it selects
// nothing and pastes nothing (ctrl+a and ctrl+v would reach the program as 0x01 and 0x16): it
// types the value and says that what the terminal held was not cleared; `type` by its ref
// types too.
TEST(TerminalPaste, ATerminalKnownByItsAccessibleRoleIsTypedIntoWithoutSelectAll) {
  if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
  const std::string lxterminal = x_command("", "command -v lxterminal").second;
  if (lxterminal.empty()) GTEST_SKIP() << "lxterminal is not installed (scripts/install-deps --tests)";
  test::Xvfb x;
  ASSERT_FALSE(x.name().empty());
  const std::string name = x.name();
  test::WidgetsDesktop peers(name, "");
  ASSERT_TRUE(peers.ok()) << "the session bus or openbox did not start";
  auto opened = platform::open_x11_desktop(name.c_str());
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<platform::DesktopPlatform> desktop(std::move(*opened));
  auto clipboard_opened = platform::open_x11_clipboard(name.c_str());
  ASSERT_TRUE(clipboard_opened) << clipboard_opened.error().message;
  std::shared_ptr<platform::Clipboard> clipboard(std::move(*clipboard_opened));
  ASSERT_TRUE(clipboard->set_text(std::string("held before")));

  test::TempDir dir;
  const auto notes = dir.path() / "notes";
  std::filesystem::copy_file(lxterminal.substr(0, lxterminal.find_last_not_of('\n') + 1), notes);
  const auto out = dir.path() / "typed.bin";
  std::optional<platform::DesktopWindow> listed;
  auto terminal = start_client(
      name, fmt::format("{} --class=Notes --name=notes --geometry=80x24 -e \"{}\"", notes.string(), raw_recorder(out)),
      [&](Xev&) {
        listed.reset();
        for (const auto& w : desktop->list_desktop_windows())
          if (w.class_name == "Notes") listed = w;
        return listed && std::filesystem::exists(out);
      });
  ASSERT_TRUE(terminal) << "lxterminal did not start";
  EXPECT_FALSE(listed->terminal) << "by its names, this window is no terminal";
  ASSERT_TRUE(desktop->bring_window_to_front(listed->handle));

  ComputerUseServices services;
  services.sources = std::make_shared<GivenDesk>(
      desktop, [name] { return platform::open_x11_screen_capture(name.c_str()); }, clipboard);
  services.input = [name] { return platform::open_x11_input(name.c_str()); };
  services.elements =
      open_desktop_element_tree([desktop]() -> Result<std::shared_ptr<platform::DesktopPlatform>> { return desktop; });
  test::RecordedLog log;
  services.log = &log;
  auto call = [&services](const OrderedJson& input) {
    return run_computer_use(services, input.value("action", std::string()), input).text;
  };

  const std::string captured = call({{"action", "capture"}, {"observe", "tree"}});
  const std::uint32_t screen = ref_of_role(captured, "custom \"Terminal\"");
  ASSERT_NE(screen, 0u) << captured;
  EXPECT_EQ(call({{"action", "set_value"}, {"ref", fmt::format("e{}", screen)}, {"value", "echo hi"}, {"observe", "none"}}),
            fmt::format("Done: typed \"echo hi\" into custom \"Terminal\" [e{}], a terminal: its earlier input was not "
                        "cleared.",
                        screen));
  EXPECT_EQ(recorded_bytes(out, "echo hi"), "echo hi");
  EXPECT_EQ(call({{"action", "type"}, {"ref", fmt::format("e{}", screen)}, {"text", " there"}, {"observe", "none"}}),
            fmt::format("Done: typed 6 characters into custom \"Terminal\" [e{}].", screen));
  EXPECT_EQ(recorded_bytes(out, "echo hi there"), "echo hi there");
  auto held = clipboard->contents();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text, "held before");
}

}  // namespace
}  // namespace qv::computer_use
