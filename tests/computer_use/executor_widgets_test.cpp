// `run_computer_use` with the element tree: the GTK widgets app on Xvfb with openbox and a
// private session bus, read through AT-SPI. Captures list the widgets with refs, actions by
// ref land on them (the app prints what changed), and the observation reports the change in
// the element list. The call's own pauses are real here, so the app has time to redraw.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include <fmt/format.h>

#include "app/computer_use/element_tree.h"
#include "app/computer_use/executor.h"
#include "app/core/json.h"
#include "tests/computer_use/desk_fakes.h"
#include "tests/computer_use/element_peer.h"
#include "tests/support/recorded_log.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

using namespace std::chrono_literals;

// The ref on the first line of `text` matching `pattern`, or 0.
std::uint32_t ref_in(const std::string& text, const std::string& pattern) {
  std::smatch m;
  const std::regex re(pattern + R"(.*\[e(\d+)\])");
  std::string::const_iterator from = text.begin();
  if (std::regex_search(from, text.end(), m, re)) return static_cast<std::uint32_t>(std::stoul(m[m.size() - 1]));
  return 0;
}

class ExecutorWidgets : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
    x_.emplace();
    ASSERT_FALSE(x_->name().empty());
    peers_.emplace(x_->name());
    ASSERT_TRUE(peers_->ok()) << "the widgets app did not start";
    auto desktop = platform::open_x11_desktop(x_->name().c_str());
    ASSERT_TRUE(desktop) << desktop.error().message;
    std::shared_ptr<platform::DesktopPlatform> shared(std::move(*desktop));
    const auto until = std::chrono::steady_clock::now() + 15s;
    for (;;) {
      bool listed = false;
      for (const auto& w : shared->list_desktop_windows()) listed = listed || w.title == "Widgets";
      if (listed) break;
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the widgets window is not listed";
      std::this_thread::sleep_for(20ms);
    }
    const std::string name = x_->name();
    services_.input = [name] { return platform::open_x11_input(name.c_str()); };
    services_.elements =
        open_desktop_element_tree([shared]() -> Result<std::shared_ptr<platform::DesktopPlatform>> { return shared; });
    auto clipboard = platform::open_x11_clipboard(name.c_str());
    ASSERT_TRUE(clipboard) << clipboard.error().message;
    std::shared_ptr<platform::Clipboard> shared_clipboard(std::move(*clipboard));
    clipboard_ = shared_clipboard;
    services_.sources = std::make_shared<GivenDesk>(
        shared, [name] { return platform::open_x11_screen_capture(name.c_str()); }, shared_clipboard);
    services_.log = &log_;
  }

  ComputerUseResult call(const OrderedJson& input) {
    return run_computer_use(services_, input.value("action", std::string()), input);
  }

  std::optional<test::Xvfb> x_;
  std::optional<test::WidgetsDesktop> peers_;
  std::shared_ptr<platform::Clipboard> clipboard_;
  test::RecordedLog log_;
  ComputerUseServices services_;
};

TEST_F(ExecutorWidgets, CapturesListTheWidgetsAndActionsByRefLandOnThem) {
  auto first = call({{"action", "capture"}, {"app", "Widgets"}});
  SCOPED_TRACE(first.text);
  ASSERT_TRUE(first.image);
  const std::uint32_t check = ref_in(first.text, R"(checkbox "Remember me" \(unchecked\))");
  const std::uint32_t name = ref_in(first.text, R"(edit "Name")");
  const std::uint32_t password = ref_in(first.text, R"(edit "Password")");
  ASSERT_TRUE(check && name && password);
  // Refs stay with their widgets between captures.
  auto second = call({{"action", "capture"}, {"app", "Widgets"}, {"observe", "tree"}});
  EXPECT_EQ(ref_in(second.text, R"(checkbox "Remember me")"), check) << second.text;

  // Pointing at the window's bare margin changes nothing, and the report says so without a
  // new picture.
  auto idle = call({{"action", "hover"}, {"coordinate", {2, 2}}});
  EXPECT_EQ(idle.text.substr(0, idle.text.find('\n')), "Done: hovered at 2, 2.");
  EXPECT_NE(idle.text.find("\nEffect: nothing changed on screen. The step may not have landed: check the target "
                           "before trying again.\nNo image this time; "),
            std::string::npos)
      << idle.text;
  EXPECT_TRUE(idle.text.ends_with("\nElement tree: no change.")) << idle.text;
  EXPECT_FALSE(idle.image);

  // A click by ref presses the checkbox where it is, and the observation says what changed.
  auto clicked = call({{"action", "click"}, {"ref", fmt::format("e{}", check)}, {"observe", "tree"}});
  EXPECT_TRUE(clicked.text.starts_with(fmt::format("Done: click checkbox \"Remember me\" [e{}].\n", check)))
      << clicked.text;
  EXPECT_TRUE(peers_->app().wait_for("checked True"));
  EXPECT_NE(clicked.text.find("Element tree changes (+ new, - gone, ~ changed):\n~ "), std::string::npos)
      << clicked.text;
  EXPECT_NE(clicked.text.find(fmt::format("~ checkbox \"Remember me\" (focused, checked) [e{}]", check)), std::string::npos)
      << clicked.text;

  auto refused = call({{"action", "type"}, {"ref", password}, {"text", "letmein"}});
  EXPECT_EQ(refused.text, fmt::format(R"x({{"error":"e{} is a password field: the person types passwords themselves. Ask them, or use sign-in"}})x", password));

  auto set = call({{"action", "set_value"}, {"ref", name}, {"value", "hello there"}, {"observe", "none"}});
  EXPECT_EQ(set.text, fmt::format("Done: set edit \"Name\" [e{}] to \"hello there\".", name));
  EXPECT_TRUE(peers_->app().wait_for("text hello there"));

  // Typing into a field by ref clicks it and pastes; the clipboard holds its text again after.
  ASSERT_TRUE(clipboard_->set_text(std::string("kept")));
  auto typed = call({{"action", "type"}, {"ref", name}, {"text", " again"}, {"observe", "none"}});
  EXPECT_EQ(typed.text, fmt::format("Done: pasted 6 characters into edit \"Name\" [e{}].", name));
  EXPECT_TRUE(peers_->app().wait_for("text hello there again"));
  auto held = clipboard_->contents();
  ASSERT_TRUE(held);
  EXPECT_EQ(held->text, "kept");

  // An option of a closed combo box, whose items are not on screen, is chosen by name.
  const std::uint32_t colour = ref_in(first.text, R"(combobox "Colour")");
  ASSERT_NE(colour, 0u);
  auto chosen = call({{"action", "select"}, {"ref", colour}, {"value", "Purple"}, {"observe", "none"}});
  EXPECT_EQ(chosen.text, "Done: selected \"Purple\" in combobox \"Colour\".");
  EXPECT_TRUE(peers_->app().wait_for("colour Purple"));

  // The wheel over the slider moves it.
  const std::uint32_t volume = ref_in(first.text, R"(slider "Volume")");
  ASSERT_NE(volume, 0u);
  auto scrolled = call({{"action", "scroll"}, {"ref", volume}, {"direction", "up"}, {"amount", 1}, {"observe", "none"}});
  EXPECT_EQ(scrolled.text, fmt::format("Done: scrolled up 1 slider \"Volume\" [e{}].", volume));
  EXPECT_TRUE(peers_->app().wait_for("volume "));

  auto seen = call({{"action", "wait"}, {"text", " remember ME "}, {"duration", 5}, {"observe", "none"}});
  EXPECT_TRUE(seen.text.starts_with("Done: \"remember ME\" appeared after ")) << seen.text;

  // A batch stops at its first failing step and still looks at the screen.
  auto batch = call({{"action", "batch"},
                     {"observe", "tree"},
                     {"steps", {{{"action", "focus"}, {"ref", name}}, {{"action", "type"}, {"ref", password}, {"text", "x"}},
                                {{"action", "click"}, {"ref", check}}}}});
  EXPECT_TRUE(batch.text.starts_with(fmt::format(
      "1. focused edit \"Name\" (e{})\n2. Stopped here: e{} is a password field: the person types passwords "
      "themselves. Ask them, or use sign-in. The steps after it did not run.\n",
      name, password)))
      << batch.text;
  EXPECT_NE(batch.text.find("No image this time;"), std::string::npos) << batch.text;
  // The third step did not run: the checkbox is still checked.
  auto after = call({{"action", "capture"}, {"app", "Widgets"}, {"observe", "tree"}});
  EXPECT_EQ(ref_in(after.text, R"(checkbox "Remember me" \((focused, )?checked\))"), check) << after.text;
}

}  // namespace
}  // namespace qv::computer_use
