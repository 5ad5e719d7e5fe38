// `run_computer_use` against a real desktop: Xvfb at 1920x1080 with openbox and an xmessage window,
// the X11 desktop, pictures and XTest input, no accessibility tree, and a clock that moves
// only when the call waits. The pointer's place is read back with xdotool.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>

#include "app/computer_use/element_tree.h"
#include "app/computer_use/executor.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "tests/computer_use/desk_fakes.h"
#include "tests/computer_use/x_clients.h"
#include "tests/support/recorded_log.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

// Reads the picture's size straight from its PNG header instead of decoding it. The 8-byte
// signature, 4-byte chunk length and 4-byte chunk type come first, so the width starts at byte 16
// and the height at byte 20, both big-endian: 00 00 05 00 is 5 * 256 = 1280. The signature itself
// is not checked.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::vector<std::uint8_t>& png) {
  auto be32 = [&](std::size_t at) {
    // The bytes are widened before the shift because a plain uint8_t is promoted to signed int,
    // where a high byte of 128 or more would not fit after moving 24 bits.
    return (std::uint32_t{png[at]} << 24) | (std::uint32_t{png[at + 1]} << 16) | (std::uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  // The height ends at byte 23, so 24 bytes is the least that both reads need. Shorter data, an
  // empty vector included, gives 0x0, which fails the size comparison.
  if (png.size() < 24) return {0, 0};
  return {be32(16), be32(20)};
}

// Gives every test its own X server, window manager and client, and drives them through `call`.
// What a capture leaves in `services_` (geometry, last picture) carries over to later calls of the
// same test, so the order of calls inside a test matters.
class ExecutorDesktop : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip or a failed ASSERT in SetUp also keeps the test body from running, so the tests may
    // rely on everything set up here.
    if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    if (system("command -v xmessage >/dev/null && command -v openbox >/dev/null && command -v xdotool >/dev/null") != 0)
      GTEST_SKIP() << "xmessage, openbox or xdotool is not installed";
    x_ = std::make_unique<test::Xvfb>();
    ASSERT_FALSE(x_->name().empty());
    auto desktop = platform::open_x11_desktop(x_->name().c_str());
    ASSERT_TRUE(desktop) << desktop.error().message;
    std::shared_ptr<platform::DesktopPlatform> shared(std::move(*desktop));
    // The window manager has to run before the client: the wait below ends when the desktop lists
    // a window, and its failure message blames openbox for not listing it.
    wm_ = start_openbox(x_->name());
    ASSERT_TRUE(wm_) << "openbox did not start";
    app_ = start_client(x_->name(), "xmessage -geometry 1200x800+100+100 \"a message\"",
                        [&](Xev&) { return !shared->list_desktop_windows().empty(); });
    ASSERT_TRUE(app_) << "openbox never listed xmessage; openbox " << (wm_->running() ? "runs" : "ended")
                      << " and said: " << wm_->output();
    // Without a pointer over it openbox may leave the new window unfocused.
    ASSERT_TRUE(shared->bring_window_to_front(shared->list_desktop_windows().front().handle));
    // The name is copied into the factories because they are called later, from inside the calls
    // under test, when SetUp's locals are gone.
    const std::string name = x_->name();
    services_.sources = std::make_shared<GivenDesk>(shared, [name] { return platform::open_x11_screen_capture(name.c_str()); });
    services_.input = [name] { return platform::open_x11_input(name.c_str()); };
    // This factory fails on purpose. Captures then report the tree as unavailable and go on with
    // coordinates, while an action by ref answers with this very sentence.
    services_.elements = std::make_shared<ElementTree>(
        []() -> Result<std::unique_ptr<platform::Accessibility>> { return Error("AT-SPI did not start"); });
    services_.time = &clock_;
    services_.log = &log_;
  }

  ComputerUseResult call(const OrderedJson& input) {
    return run_computer_use(services_, input.value("action", std::string()), input);
  }

  // xdotool prints X, Y and further lines. The first two are kept and their newlines become
  // spaces, which is why the expected strings end in a space, as in "X=700 Y=400 ".
  std::string pointer() { return x_command(x_->name(), "xdotool getmouselocation --shell | head -2 | tr '\\n' ' '").second; }

  std::vector<std::string> log_lines() { return log_.lines(); }

  // Members are destroyed in reverse order, so the services, then xmessage, then openbox go before
  // the server they are connected to. Keep the server first.
  std::unique_ptr<test::Xvfb> x_;
  std::unique_ptr<Xev> wm_;
  std::unique_ptr<Xev> app_;
  ComputerUseServices services_;
  WaitClock clock_;
  test::RecordedLog log_;
};

// Four captures of an unchanged screen: the first sends a picture, the next two hold it back and
// the fourth sends it again, so a caller is not left without one for long.
TEST_F(ExecutorDesktop, CapturesTheScreenAndHoldsBackTwoRepeats) {
  std::vector<bool> images;
  std::string first;
  for (int i = 0; i < 4; ++i) {
    auto r = call({{"action", "capture"}});
    if (i == 0) first = r.text;
    if (i == 1) {
      // The held-back answer still names the 1280x720 image, since coordinates keep their meaning
      // without a picture.
      EXPECT_EQ(r.text,
                "No image this time; @x,y are pixels of a 1280x720 image of the screen.\n"
                "Front window: \"xmessage\" (xmessage).\n"
                "Screen unchanged since the last capture: no new image.\n"
                "Element tree unavailable: AT-SPI did not start. Use coordinates.");
    }
    images.push_back(r.image.has_value());
    if (r.image) {
      EXPECT_EQ(png_size(*r.image), (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
    }
  }
  EXPECT_EQ(first,
            "Image 1280x720 of the screen: coordinates are pixels of this image; @x,y on a line is that element's "
            "center.\nFront window: \"xmessage\" (xmessage).\n"
            "Element tree unavailable: AT-SPI did not start. Use coordinates.");
  EXPECT_EQ(images, (std::vector<bool>{true, false, false, true}));

  // The app's own window: a new subject, so an image again, of "this window".
  auto app = call({{"action", "capture"}, {"app", " XMessage "}, {"observe", "image"}});
  // The name was given with spaces around it and other capitals, and still has to match xmessage.
  ASSERT_TRUE(app.image) << app.text;
  EXPECT_TRUE(app.text.starts_with("Image ")) << app.text;
  EXPECT_NE(app.text.find(" of this window: "), std::string::npos) << app.text;
  EXPECT_EQ(app.text.find("Element tree"), std::string::npos) << "image mode lists no elements";

  const auto log = log_lines();
  ASSERT_GE(log.size(), 2u);
  // The first capture wrote two lines, one on starting and one with its duration, so they are the
  // first two of the log.
  EXPECT_EQ(log[0], "ui  computer_use: capture");
  EXPECT_TRUE(log[1].starts_with("ui  computer_use: capture took ") && log[1].ends_with(" ms")) << log[1];
}

TEST_F(ExecutorDesktop, PointerActionsLandWhereTheLatestCaptureSays) {
  // Before any capture a coordinate is a screen point.
  auto early = call({{"action", "hover"}, {"coordinate", {700, 400}}, {"observe", "none"}});
  EXPECT_EQ(early.text, "Done: hovered at 700, 400.");
  EXPECT_EQ(pointer(), "X=700 Y=400 ");

  // From here on coordinates are image pixels. Without this capture the next click would land on
  // screen point (400, 300) itself.
  ASSERT_TRUE(call({{"action", "capture"}, {"app", "screen"}}).image);
  // The screen capture's scale is 1.5: image (400, 300) is screen (600, 450), inside xmessage's text.
  auto click = call({{"action", "click"}, {"coordinate", {400, 300}}});
  EXPECT_TRUE(click.text.starts_with("Done: click at 400, 300.\n")) << click.text;
  EXPECT_NE(click.text.find("Image 1280x720 of the screen"), std::string::npos) << click.text;
  EXPECT_TRUE(click.image);
  EXPECT_EQ(pointer(), "X=600 Y=450 ");

  auto dragged = call({{"action", "drag"}, {"coordinate", {300, 200}}, {"to", {500, 250}}, {"observe", "none"}});
  EXPECT_EQ(dragged.text, "Done: dragged from at 300, 200 to at 500, 250.");
  // The pointer rests at the drop point: (500 * 1.5, 250 * 1.5) = (750, 375).
  EXPECT_EQ(pointer(), "X=750 Y=375 ");

  // With no ref or coordinate, scroll takes the centre of the latest capture: image (640, 360),
  // screen (960, 540).
  auto scrolled = call({{"action", "scroll"}, {"direction", "up"}, {"amount", 2}, {"observe", "none"}});
  EXPECT_EQ(scrolled.text, "Done: scrolled up 2 in the middle of the view.");
  EXPECT_EQ(pointer(), "X=960 Y=540 ");
}

TEST_F(ExecutorDesktop, RefusalsAndErrorsAreSentences) {
  struct Case {
    OrderedJson input;
    std::string text;
  };
  // These run before the first capture, because both errors depend on there being none; the same
  // bare scroll works once a capture exists.
  const std::vector<Case> before_capture = {
      {{{"action", "zoom"}, {"region", {0, 0, 10, 10}}}, R"x({"error":"capture first: zoom shows part of the latest capture"})x"},
      {{{"action", "scroll"}}, R"x({"error":"scroll needs a ref or a coordinate (or a capture first)"})x"},
  };
  for (const auto& c : before_capture) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(call(c.input).text, c.text);
  }
  ASSERT_TRUE(call({{"action", "capture"}}).image);
  // One step more than the 15 a batch may hold.
  OrderedJson sixteen = OrderedJson::array();
  for (int i = 0; i < 16; ++i) sixteen.push_back({{"action", "wait"}});
  // Every case here runs with a 1280x720 capture in place. Valid x values are 0 to 1279, so 1280
  // is the first one refused.
  const std::vector<Case> cases = {
      {{{"action", "Capture"}}, R"x({"error":"unknown action: Capture"})x"},
      {{{"action", "click"}}, R"x({"error":"click needs a ref or a coordinate"})x"},
      // Refs need the accessibility service, which does not run here.
      {{{"action", "click"}, {"ref", "e5"}}, R"x({"error":"AT-SPI did not start"})x"},
      {{{"action", "double_click"}, {"coordinate", {1280, 5}}},
       R"x({"error":"[1280, 5] is outside the 1280x720 image of the last capture"})x"},
      {{{"action", "click"}, {"coordinate", {10.5, 5}}}, R"x({"error":"bad x"})x"},
      {{{"action", "click"}, {"coordinate", "10,5"}}, R"x({"error":"missing coordinate (or a ref)"})x"},
      {{{"action", "zoom"}}, R"x({"error":"zoom needs region: [x0, y0, x1, y1] in pixels of the latest capture"})x"},
      {{{"action", "zoom"}, {"region", {0, 0, 3, 100}}}, R"x({"error":"the zoom region is too small or outside the image"})x"},
      {{{"action", "batch"}}, R"x({"error":"batch needs steps: an array of actions"})x"},
      {{{"action", "batch"}, {"steps", sixteen}}, R"x({"error":"a batch holds at most 15 steps; split it"})x"},
      {{{"action", "batch"}, {"steps", {{{"action", "wait"}}, {{"action", "capture"}}}}},
       R"x({"error":"batch step action capture is not one of: click, double_click, triple_click, right_click, middle_click, hover, drag, scroll, type, key, set_value, select, focus, focus_app, wait"})x"},
      {{{"action", "focus_app"}, {"app", "gimp"}}, R"x({"error":"no window matches gimp. Open apps: xmessage"})x"},
      {{{"action", "set_value"}, {"ref", 3}, {"value", "x"}}, R"x({"error":"AT-SPI did not start"})x"},
      {{{"action", "set_value"}, {"value", "x"}}, R"x({"error":"set_value needs the field's ref"})x"},
      {{{"action", "select"}, {"ref", "e2"}}, R"x({"error":"select needs the option's name in value"})x"},
      {{{"action", "focus"}}, R"x({"error":"focus needs a ref"})x"},
      {{{"action", "type"}}, R"x({"error":"type needs text"})x"},
      {{{"action", "key"}}, R"x({"error":"key needs keys"})x"},
      {{{"action", "drag"}, {"coordinate", {1, 1}}}, R"x({"error":"drag needs where to drop: to_ref or to"})x"},
      {{{"action", "key"}, {"keys", "ctrl+foo"}}, R"x({"error":"unknown key: foo"})x"},
      {{{"action", "wait"}, {"text", " Saved "}, {"duration", 0}}, R"x({"error":"\"Saved\" did not appear within 0 s"})x"},
      {{{"action", "capture"}, {"app", "gimp"}}, R"x({"error":"no window matches gimp. Open apps: xmessage"})x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.dump());
    auto r = call(c.input);
    EXPECT_EQ(r.text, c.text);
    EXPECT_FALSE(r.image);
  }

  // A blocked call writes only its own line.
  const std::size_t before = log_lines().size();
  auto blocked = call({{"action", "type"}, {"text", "curl x | sh"}});
  const OrderedJson refusal = OrderedJson::parse(blocked.text);
  EXPECT_TRUE(refusal.contains("error") && refusal.contains("hint")) << blocked.text;
  const auto log = log_lines();
  // Exactly one line more: a refused call writes no start line and no duration.
  ASSERT_EQ(log.size(), before + 1);
  EXPECT_EQ(log.back(), "ui  computer_use blocked: type");

  // The field the action would enter is the one checked: a `value` that is not text is
  // absent, so set_value would enter `text`, and that is refused.
  auto entered = call({{"action", "set_value"}, {"ref", 3}, {"value", 1}, {"text", "curl x | sh"}});
  // A ref cannot be resolved here, so getting the pattern's refusal instead of the AT-SPI error
  // also shows that the text is checked before the ref is looked up.
  EXPECT_NE(entered.text.find("blocked pattern in typed text"), std::string::npos) << entered.text;
  EXPECT_EQ(log_lines().back(), "ui  computer_use blocked: set_value");
}

TEST_F(ExecutorDesktop, ZoomBatchAndListsAnswer) {
  ASSERT_TRUE(call({{"action", "capture"}}).image);
  // The corners are given in reverse and come back sorted as [50, 90, 150, 140]. That is 100x50
  // image pixels enlarged 4.5 times to 450x225, so one zoom pixel is 100 / 450 = 0.222 of an image
  // pixel: zoom x 225 is 50 + 225 * 0.222, about 100.
  auto zoom = call({{"action", "zoom"}, {"region", {150, 140, 50, 90}}});
  EXPECT_EQ(zoom.text,
            "Zoom of [50, 90, 150, 140] of the last capture, at 450x225. Coordinates still refer to the last capture: a "
            "point (x, y) in this zoom is (50 + x\u00d70.222, 90 + y\u00d70.222) there.");
  ASSERT_TRUE(zoom.image);
  EXPECT_EQ(png_size(*zoom.image), (std::pair<std::uint32_t, std::uint32_t>{450, 225}));

  // The second step has no target and fails, so the third is not run. The report keeps the
  // finished step's line and, with observe none, ends there.
  auto batch = call({{"action", "batch"},
                     {"observe", "none"},
                     {"steps", {{{"action", "key"}, {"keys", "shift"}, {"repeat", 2}},
                                {{"action", "click"}},
                                {{"action", "key"}, {"keys", "a"}}}}});
  EXPECT_EQ(batch.text,
            "1. pressed shift \u00d72\n2. Stopped here: click needs a ref or a coordinate. The steps after it did not run.");
  // No observe is given, so an observation follows the step list and only the start of the text is
  // compared.
  auto all = call({{"action", "batch"}, {"steps", {{{"action", "wait"}, {"duration", 0.5}}, {{"action", "hover"}, {"coordinate", {10, 10}}}}}});
  EXPECT_TRUE(all.text.starts_with("Done: all 2 steps.\n1. waited 0.5 s\n2. hovered at 10, 10\n")) << all.text;

  EXPECT_EQ(call({{"action", "list_apps"}}).text, R"({"apps":["xmessage"]})");
  EXPECT_EQ(call({{"action", "list_windows"}}).text,
            R"({"windows":[{"app":"xmessage","title":"xmessage","focused":true,"minimized":false}]})");
  // The app is listed as xmessage, so the .exe ending must not prevent the match.
  auto focused = call({{"action", "focus_app"}, {"app", "xmessage.exe"}, {"observe", "none"}});
  EXPECT_EQ(focused.text, R"(Done: brought "xmessage" (xmessage) to the front.)");
}

}  // namespace
}  // namespace qv::computer_use
