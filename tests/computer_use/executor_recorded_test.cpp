// `run_computer_use` over the recording desktop, for what one Xvfb cannot show: two monitors
// (one at a negative origin), a window that refuses the foreground, a window that moved since
// the capture and a screen that cannot be read. Input goes to the recording simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "app/computer_use/element_tree.h"
#include "app/computer_use/executor.h"
#include "app/core/json.h"
#include "tests/computer_use/desk_fakes.h"
#include "tests/computer_use/element_fake.h"
#include "tests/support/recorded_log.h"

namespace qv::computer_use {
namespace {

using platform::DesktopWindow;
using platform::DisplayInfo;

const DisplayInfo kLeft{.name = "left", .x = -1920, .y = 0, .width = 1920, .height = 1080};
const DisplayInfo kMain{.name = "main", .x = 0, .y = 0, .width = 2560, .height = 1440, .primary = true};

DesktopWindow window(platform::WindowHandle handle, std::string title, std::string app, platform::WindowRect rect) {
  DesktopWindow w;
  w.handle = handle;
  w.title = std::move(title);
  w.class_name = "Notepad";
  w.app_name = std::move(app);
  w.rect = rect;
  w.process_id = 7;
  return w;
}

class ExecutorRecorded : public ::testing::Test {
 protected:
  void SetUp() override {
    desktop_->set_monitors({kLeft, kMain});
    desktop_->set_windows({window(11, "Notes", "notes", {100, 100, 900, 700}),
                           window(12, "Mail", "mail", {-1800, 50, -200, 900})});
    desktop_->set_foreground(11);
    auto desktop = desktop_;
    services_.sources = std::make_shared<GivenDesk>(desktop, []() -> Result<std::unique_ptr<platform::ScreenCapture>> {
      return Error("The screen cannot be read here.");
    });
    services_.input = platform::RecordingInput::factory(log_);
    services_.elements = std::make_shared<ElementTree>(
        []() -> Result<std::unique_ptr<platform::Accessibility>> { return Error("AT-SPI did not start"); });
    services_.time = &clock_;
    services_.log = &log_lines_;
  }

  ComputerUseResult call(const OrderedJson& input) {
    return run_computer_use(services_, input.value("action", std::string()), input);
  }

  std::shared_ptr<platform::RecordingDesktop> desktop_ = std::make_shared<platform::RecordingDesktop>();
  std::shared_ptr<platform::InputLog> log_ = std::make_shared<platform::InputLog>();
  ComputerUseServices services_;
  WaitClock clock_;
  test::RecordedLog log_lines_;
};

TEST_F(ExecutorRecorded, CapturesWithoutAPictureStillSetTheGeometry) {
  // Auto mode keeps the failure as a line; image mode fails with it.
  auto left = call({{"action", "capture"}, {"app", "Screen"}, {"display", 0}});
  EXPECT_EQ(left.text,
            "No image this time; @x,y are pixels of a 1280x720 image of the screen.\n"
            "Front window: \"Notes\" (notes).\n"
            "No screenshot: The screen cannot be read here.\n"
            "Element tree unavailable: AT-SPI did not start. Use coordinates.");
  EXPECT_FALSE(left.image);
  EXPECT_EQ(call({{"action", "capture"}, {"observe", "image"}}).text,
            R"({"error":"The screen cannot be read here."})");

  // The geometry of the left monitor's capture (scale 1.5, origin -1920) is what a later
  // coordinate refers to, whether or not a picture was sent.
  ASSERT_TRUE(call({{"action", "capture"}, {"app", "screen"}, {"display", 0}, {"observe", "tree"}}).text.starts_with(
      "No image this time;"));
  auto click = call({{"action", "click"}, {"coordinate", {100, 50}}, {"observe", "none"}});
  EXPECT_EQ(click.text, "Done: click at 100, 50.");
  const auto lines = log_->lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "move -1770,75");

  // A zoom needs the screen too: its failure is the platform's sentence.
  EXPECT_EQ(call({{"action", "zoom"}, {"region", {0, 0, 100, 100}}}).text,
            R"({"error":"The screen cannot be read here."})");
}

TEST_F(ExecutorRecorded, WindowsThatMoveOrKeepBehindAreRefused) {
  // A capture of Notes' window, which then moves: a coordinate of that capture is stale.
  ASSERT_TRUE(call({{"action", "capture"}, {"app", "notes"}, {"observe", "tree"}}).text.starts_with("No image"));
  desktop_->set_bounds(11, platform::WindowRect{150, 100, 950, 700});
  EXPECT_EQ(call({{"action", "click"}, {"coordinate", {10, 10}}}).text,
            R"({"error":"the window moved or resized since the last capture: capture again"})");
  // Resized by its right edge only: still where it was captured.
  desktop_->set_bounds(11, platform::WindowRect{100, 100, 1000, 700});
  EXPECT_EQ(call({{"action", "click"}, {"coordinate", {10, 10}}, {"observe", "none"}}).text, "Done: click at 10, 10.");

  desktop_->refuse_foreground(true);
  EXPECT_EQ(call({{"action", "focus_app"}, {"app", "mail.exe"}}).text,
            R"({"error":"The window manager did not let \"Mail\" come to the front: click it in the panel or the window list instead"})");
  desktop_->refuse_foreground(false);
  EXPECT_EQ(call({{"action", "focus_app"}, {"app", "mail.exe"}, {"observe", "none"}}).text,
            R"(Done: brought "Mail" (mail) to the front.)");
  EXPECT_EQ(desktop_->brought().back(), 12);
}

// A window manager that focuses on click lets the click through late, while keys reach the
// window at once: typing by ref waits until the clicked field has the focus.
TEST_F(ExecutorRecorded, TypingByRefWaitsForTheClickedFieldsFocus) {
  const struct {
    const char* name;
    std::optional<int> focused_after;  // pauses after the click until the field has the focus
  } cases[] = {{"the focus comes late", 3}, {"the focus never comes", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto fakes = std::make_shared<test::FakeDesktop>();
    auto root = test::fake_node(platform::ControlType::window, "Notes");
    auto other = test::add_child(root, test::fake_node(platform::ControlType::edit, "Title"));
    other->props.focused = true;
    auto field = test::add_child(root, test::fake_node(platform::ControlType::edit, "Body"));
    field->props.rect = {200, 300, 400, 330};
    fakes->windows.push_back({11, root});
    fakes->at_point = field;
    services_.elements = std::make_shared<ElementTree>([fakes]() -> Result<std::unique_ptr<platform::Accessibility>> {
      return std::unique_ptr<platform::Accessibility>(std::make_unique<test::FakeAccessibility>(fakes));
    });
    auto log = std::make_shared<platform::InputLog>();
    services_.input = platform::RecordingInput::factory(log);
    int after_click = 0;
    std::optional<std::size_t> focused_at;  // input events sent when the field took the focus
    clock_.on_wait = [&](std::chrono::milliseconds) {
      const auto lines = log->lines();
      if (std::find(lines.begin(), lines.end(), "release left") == lines.end()) return;
      if (c.focused_after && ++after_click == *c.focused_after) {
        other->props.focused = false;
        field->props.focused = true;
        focused_at = lines.size();
      }
    };

    const auto captured = call({{"action", "capture"}, {"app", "notes"}, {"observe", "tree"}});
    std::smatch m;
    ASSERT_TRUE(std::regex_search(captured.text, m, std::regex(R"(edit "Body" \[e(\d+)\])"))) << captured.text;
    const std::string ref = "e" + m[1].str();
    const auto typed = call({{"action", "type"}, {"ref", ref}, {"text", "hi"}, {"observe", "none"}});
    EXPECT_EQ(typed.text, "Done: typed 2 characters into edit \"Body\" [" + ref + "].");
    const auto lines = log->lines();
    const auto first_char = std::find(lines.begin(), lines.end(), "char h");
    ASSERT_NE(first_char, lines.end()) << ::testing::PrintToString(lines);
    EXPECT_EQ(lines.back(), "char i");
    if (c.focused_after) {
      ASSERT_TRUE(focused_at);
      EXPECT_GE(static_cast<std::size_t>(first_char - lines.begin()), *focused_at) << ::testing::PrintToString(lines);
    }
  }
}

// A stop of the turn, or the program on its way out, is seen before every character typed,
// every repetition of a key and every step of a batch: nothing more reaches the desktop, the
// answer says where it stopped, and the screen is not waited on or looked at.
TEST_F(ExecutorRecorded, AStoppedCallSendsNothingMoreAndAnswersAtOnce) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    OrderedJson input;
    std::string stop_after;  // the event after which the stop comes; empty: at the first wait
    bool leaving;            // the program's stop rather than the turn's
    Lines events;
    std::string text;
  };
  const OrderedJson type_ab = {{"action", "type"}, {"text", "ab"}};
  const Case cases[] = {
      {"typing", {{"action", "type"}, {"text", "abcdef"}}, "char c", false, {"char a", "char b", "char c"},
       R"({"error":"stopped after typing 3 of 6 characters"})"},
      {"typing at exit", {{"action", "type"}, {"text", "日本語"}}, "char 日", true, {"char 日"},
       R"({"error":"stopped after typing 1 of 3 characters"})"},
      {"a repeated key",
       {{"action", "batch"}, {"steps", {type_ab, {{"action", "key"}, {"keys", "enter"}, {"repeat", 3}}, type_ab}}},
       "up enter", false, {"char a", "char b", "down enter", "up enter"},
       "1. typed 2 characters\n2. Stopped here: stopped after pressing enter 1 of 3 times. The steps after it did not "
       "run."},
      {"the next step", {{"action", "batch"}, {"steps", {type_ab, type_ab}}}, "char b", false, {"char a", "char b"},
       "1. typed 2 characters\n2. Stopped here: the work was stopped before this step. The steps after it did not run."},
      {"a wait", {{"action", "wait"}, {"duration", 30}}, "", true, {}, R"({"error":"stopped after waiting 0.4 s"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto log = std::make_shared<platform::InputLog>();
    services_.input = platform::RecordingInput::factory(log);
    services_.leaving = std::make_shared<StopSignal>();
    StopSignal turn;
    StopSignal& stop = c.leaving ? *services_.leaving : turn;
    clock_.on_wait = [&](std::chrono::milliseconds) {
      const Lines lines = log->lines();
      if (c.stop_after.empty() || std::find(lines.begin(), lines.end(), c.stop_after) != lines.end()) stop.request();
    };
    const auto start = clock_.steady();
    const ComputerUseResult result = run_computer_use(services_, c.input["action"].get<std::string>(), c.input, &turn);
    EXPECT_EQ(result.text, c.text);
    EXPECT_FALSE(result.image);
    EXPECT_EQ(log->lines(), c.events);
    EXPECT_LT(clock_.steady() - start, std::chrono::seconds(1)) << "the call waited on after the stop";
  }
}

// Where a typed text went, and a step's sentence inside the report's own, read as sentences.
TEST_F(ExecutorRecorded, TheReportSaysWhereTheTextWentInPlainSentences) {
  auto fake = std::make_shared<test::FakeDesktop>();
  auto root = test::fake_node(platform::ControlType::window, "Notes");
  root->props.rect = {100, 100, 900, 700};
  fake->windows.push_back({11, root});
  services_.elements = std::make_shared<ElementTree>([fake]() -> Result<std::unique_ptr<platform::Accessibility>> {
    return std::unique_ptr<platform::Accessibility>(std::make_unique<test::FakeAccessibility>(fake));
  });
  const std::string captured = call({{"action", "capture"}, {"observe", "tree"}}).text;
  ASSERT_NE(captured.find("window \"Notes\" (notes) [front] [e1]"), std::string::npos) << captured;
  EXPECT_EQ(call({{"action", "type"}, {"ref", "e1"}, {"text", "hi"}, {"observe", "none"}}).text,
            "Done: brought window \"Notes\" (notes) [e1] to the front, then typed 2 characters.");
  EXPECT_EQ(call({{"action", "type"}, {"coordinate", {800, 166}}, {"text", "abcd"}, {"observe", "none"}}).text,
            "Done: typed 4 characters at 800, 166.");
  log_->fail_at(log_->lines().size() + 2, "The keyboard of the X server has no free key to type this character with.");
  const OrderedJson steps = {{{"action", "type"}, {"text", "ab"}}, {{"action", "type"}, {"text", "日"}}};
  EXPECT_EQ(call({{"action", "batch"}, {"steps", steps}, {"observe", "none"}}).text,
            "1. typed 2 characters\n2. Stopped here: The keyboard of the X server has no free key to type this "
            "character with. The steps after it did not run.");
  services_.elements = std::make_shared<ElementTree>([]() -> Result<std::unique_ptr<platform::Accessibility>> {
    return Error("The accessibility bus did not answer.");
  });
  const std::string unavailable = call({{"action", "capture"}, {"observe", "tree"}}).text;
  EXPECT_NE(unavailable.find("\nElement tree unavailable: The accessibility bus did not answer. Use coordinates."),
            std::string::npos)
      << unavailable;
  const std::string observed = call({{"action", "key"}, {"keys", "tab"}, {"observe", "tree"}}).text;
  EXPECT_NE(observed.find("\nElement tree unavailable: The accessibility bus did not answer.\n"), std::string::npos)
      << observed;
}

// set_value on a field that offers no value to set clicks it, selects all with ctrl+a and
// types over it; in a terminal's window, known by its class or by the other names its listing
// read, ctrl+a would reach the program there as 0x01, so nothing is selected and the answer
// says that the earlier input stays.
TEST(ExecutorRecordedTerminal, SetValueSelectsAllButInATerminal) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string class_name;
    bool terminal;  // what the listing read of its instance or program
    Lines events;
    std::string answer;
  };
  const Lines click{"move 500,400", "press left", "release left"};
  auto with = [&click](Lines more) {
    Lines out = click;
    out.insert(out.end(), more.begin(), more.end());
    return out;
  };
  const Case cases[] = {
      {"an editor", "Gedit", false, with({"down ctrl", "down a", "up a", "up ctrl", "char l", "char s"}),
       "Done: typed \"ls\" over edit \"Command\" [e2]."},
      {"a terminal by its class", "URxvt", false, with({"char l", "char s"}),
       "Done: typed \"ls\" into edit \"Command\" [e2], a terminal: its earlier input was not cleared."},
      {"a terminal by its instance or program", "Notes", true, with({"char l", "char s"}),
       "Done: typed \"ls\" into edit \"Command\" [e2], a terminal: its earlier input was not cleared."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto desktop = std::make_shared<platform::RecordingDesktop>();
    desktop->set_monitors({kMain});
    DesktopWindow w = window(11, "Shell", "shell", {100, 100, 900, 700});
    w.class_name = c.class_name;
    w.terminal = c.terminal;
    desktop->set_windows({w});
    desktop->set_foreground(11);
    auto fake = std::make_shared<test::FakeDesktop>();
    auto root = test::fake_node(platform::ControlType::window, "Shell");
    root->props.rect = w.rect;
    auto field = test::add_child(root, test::fake_node(platform::ControlType::edit, "Command"));
    field->props.rect = {400, 300, 600, 500};
    fake->windows.push_back({11, root});
    fake->at_point = field;
    auto log = std::make_shared<platform::InputLog>();
    WaitClock clock;
    test::RecordedLog lines;
    ComputerUseServices services;
    services.sources = std::make_shared<GivenDesk>(desktop, []() -> Result<std::unique_ptr<platform::ScreenCapture>> {
      return Error("The screen cannot be read here.");
    });
    services.input = platform::RecordingInput::factory(log);
    services.elements = std::make_shared<ElementTree>([fake]() -> Result<std::unique_ptr<platform::Accessibility>> {
      return std::unique_ptr<platform::Accessibility>(std::make_unique<test::FakeAccessibility>(fake));
    });
    services.time = &clock;
    services.log = &lines;
    auto call = [&services](const OrderedJson& input) {
      return run_computer_use(services, input.value("action", std::string()), input).text;
    };
    const std::string captured = call({{"action", "capture"}, {"observe", "tree"}});
    ASSERT_NE(captured.find("edit \"Command\" [e2]"), std::string::npos) << captured;
    EXPECT_EQ(call({{"action", "set_value"}, {"ref", "e2"}, {"value", "ls"}, {"observe", "none"}}), c.answer);
    EXPECT_EQ(log->lines(), c.events);
  }
}

}  // namespace
}  // namespace qv::computer_use
