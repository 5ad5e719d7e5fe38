// The element tree and the actions by ref against a real GTK window through AT-SPI, on an
// Xvfb with openbox and a private session bus; the app's own lines confirm what changed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "app/computer_use/capture_plan.h"
#include "app/computer_use/element_actions.h"
#include "app/computer_use/element_tree.h"
#include "app/platform/desktop.h"
#include "tests/computer_use/element_peer.h"
#include "tests/support/xvfb.h"

namespace qv::computer_use {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// The window titled `title`, once the window manager lists it.
std::optional<platform::DesktopWindow> wait_for_window(platform::DesktopPlatform& desktop, const std::string& title) {
  // The window shows up some time after its program starts, so the list is polled every 50 ms for
  // up to 15 seconds. Running out of time gives an empty answer, which the callers report with
  // their own message.
  auto deadline = std::chrono::steady_clock::now() + 15s;
  while (std::chrono::steady_clock::now() < deadline) {
    for (auto& w : desktop.list_desktop_windows()) {
      if (w.title == title) return w;
    }
    std::this_thread::sleep_for(50ms);
  }
  return std::nullopt;
}

// The ref on the first line matching `pattern`, or 0.
std::uint32_t ref_of(const TreeReply& reply, const std::string& pattern) {
  std::regex re(pattern);
  for (const auto& line : reply.lines) {
    // regex_search accepts a match anywhere in the line, so a pattern that must cover the whole
    // line has to carry ^ and $ itself.
    if (std::regex_search(line.text, re)) return line.ref;
  }
  return 0;
}

std::string text_of(const TreeReply& reply) { return element_list_text(reply); }

class ElementTreeOnDesktop : public ::testing::Test {
 protected:
  // The order matters. The skips come first, so a machine without the tools starts nothing. The X
  // server must run before the widgets app and the desktop connection, which both need its display
  // name, and the window must be listed before a test can ask for its handle.
  void SetUp() override {
    if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
    if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
    // The server and the peers are optionals so that they start here, after the skip checks, and
    // not when the fixture is constructed.
    xvfb_.emplace();
    ASSERT_FALSE(xvfb_->name().empty()) << "Xvfb did not start";
    peers_.emplace(xvfb_->name());
    ASSERT_TRUE(peers_->ok()) << "the widgets app did not start: " << (peers_->ok() ? "" : "see its output");
    auto desktop = platform::open_x11_desktop(xvfb_->name().c_str());
    ASSERT_TRUE(desktop) << desktop.error().message;
    desktop_ = std::shared_ptr<platform::DesktopPlatform>(std::move(*desktop));
    auto window = wait_for_window(*desktop_, "Widgets");
    ASSERT_TRUE(window) << "the widgets window is not listed";
    window_ = *window;
    auto shared = desktop_;
    // The tree gets a factory that hands out the connection opened above, so the window handles it
    // is given belong to the same display.
    tree_ = open_desktop_element_tree([shared]() -> Result<std::shared_ptr<platform::DesktopPlatform>> { return shared; });
  }

  TreeRequest request(std::optional<std::string> find = std::nullopt) const {
    TreeRequest r;
    // At scale 1 and origin 0,0 a position in the listing equals the position on the screen, so
    // the two can be compared directly.
    r.geometry = TreeGeometry{1.0, 0, 0, 1920, 1080};
    r.windows.push_back({window_.title, window_.app_name, "front", window_.handle, true, false});
    r.find = std::move(find);
    return r;
  }

  TreeReply snapshot(std::optional<std::string> find = std::nullopt) {
    auto reply = tree_->uia_element_tree(request(std::move(find)));
    EXPECT_TRUE(reply) << reply.error().message;
    // A failed request is recorded and answered with an empty reply. ref_of then finds nothing and
    // gives 0, and the caller's own checks fail without reading a missing value.
    return reply ? *reply : TreeReply{};
  }

  // Members are destroyed in reverse order: the tree goes first, then this fixture's hold on the
  // connection, then the app, and the X server last. Moving xvfb_ further down would take the
  // display away while the others still use it.
  std::optional<test::Xvfb> xvfb_;
  std::optional<test::WidgetsDesktop> peers_;
  std::shared_ptr<platform::DesktopPlatform> desktop_;
  platform::DesktopWindow window_;
  std::shared_ptr<ElementTree> tree_;
};

TEST_F(ElementTreeOnDesktop, ListsTheWidgetsWithRefsKeptAcrossCaptures) {
  TreeReply first = snapshot();
  std::string text = text_of(first);
  SCOPED_TRACE(text);
  // Has to stop the test, because the next check reads the first line.
  ASSERT_FALSE(first.lines.empty());
  EXPECT_EQ(first.lines[0].text, fmt::format("- window \"Widgets\" ({}) [front] [e{}]", window_.app_name, first.lines[0].ref));
  // Each widget with its role word, name, value and states, indented under the window; the
  // unnamed box that holds them passes them up.
  for (const char* pattern : {R"(^  - button "Press me"( \(focused\))? \[e\d+\] @\d+,\d+$)",
                              R"(^  - checkbox "Remember me" \(unchecked\) \[e\d+\] @\d+,\d+$)",
                              R"(^  - edit "Name" \[e\d+\] @\d+,\d+$)",
                              R"(^  - edit "Password" = \(hidden\) \[e\d+\] @\d+,\d+$)",
                              R"(^  - slider "Volume" = "20" \[e\d+\] @\d+,\d+$)",
                              R"(^  - combobox "Colour" \(collapsed\) \[e\d+\] @\d+,\d+$)"}) {
    // The patterns are anchored at both ends, so an unexpected extra state or a different indent
    // also fails. The focus mark on the button is optional, since the button may or may not hold
    // the focus at that moment.
    EXPECT_NE(ref_of(first, pattern), 0u) << pattern;
  }
  // The content of the password field must not turn up anywhere in the text, not only on the
  // field's own line.
  EXPECT_THAT(text, Not(HasSubstr("hunter2")));
  // The combo's items sit in its closed popup: not listed.
  EXPECT_THAT(text, Not(HasSubstr("Purple")));

  // The centre in image pixels: half scale moves it to half the screen position.
  std::uint32_t button = ref_of(first, R"(button "Press me")");
  auto info = uia_resolve_ref(*tree_, button);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->label, "button \"Press me\"");
  EXPECT_EQ(info->window, window_.handle);
  EXPECT_TRUE(info->invokable);
  EXPECT_FALSE(info->toggleable);
  // The midpoint in whole pixels, rounded down for positive positions: edges at 10 and 35 give 22.
  // The listing has to arrive at the same numbers for the line to match.
  std::int32_t cx = (info->rect.left + info->rect.right) / 2, cy = (info->rect.top + info->rect.bottom) / 2;
  EXPECT_NE(ref_of(first, fmt::format(R"(Press me.* @{},{}$)", cx, cy)), 0u);

  TreeReply second = snapshot();
  // Stops on a different length, because the loop indexes both listings by the same number.
  ASSERT_EQ(second.lines.size(), first.lines.size());
  for (std::size_t i = 0; i < first.lines.size(); ++i) {
    // A ref has to stay with its element from one capture to the next, otherwise a caller holding
    // an older ref would act on another widget.
    EXPECT_EQ(second.lines[i].ref, first.lines[i].ref) << first.lines[i].text;
  }
  EXPECT_EQ(tree_->element_ref_label(button), "button \"Press me\"");
}

TEST_F(ElementTreeOnDesktop, FindKeepsTheWindowAndTheMatchingLines) {
  TreeReply all = snapshot();
  // Written in capitals to show that the search ignores case; the note below quotes it in lower
  // case.
  TreeReply found = snapshot("REMEMBER");
  SCOPED_TRACE(text_of(found));
  // The window line stays although it does not contain the word, so the match still shows which
  // window it is in. It is counted too, which is why the note speaks of 2 lines for one checkbox.
  ASSERT_EQ(found.lines.size(), 2u);
  EXPECT_THAT(found.lines[0].text, HasSubstr("- window \"Widgets\""));
  EXPECT_THAT(found.lines[1].text, HasSubstr("checkbox \"Remember me\""));
  ASSERT_EQ(found.notes.size(), 1u);
  // The total is the size of the unfiltered listing, which is why that one is taken first.
  EXPECT_EQ(found.notes[0], fmt::format("Showing 2 lines that match \"remember\" of {}.", all.lines.size()));
}

TEST_F(ElementTreeOnDesktop, ActsOnWidgetsByRef) {
  TreeReply reply = snapshot();
  SCOPED_TRACE(text_of(reply));
  std::uint32_t button = ref_of(reply, R"(button "Press me")");
  std::uint32_t check = ref_of(reply, R"(checkbox "Remember me")");
  std::uint32_t name = ref_of(reply, R"(edit "Name")");
  std::uint32_t password = ref_of(reply, R"(edit "Password")");
  std::uint32_t volume = ref_of(reply, R"(slider "Volume")");
  std::uint32_t colour = ref_of(reply, R"(combobox "Colour")");
  // ref_of gives 0 for a widget it cannot find, so one check covers all six.
  ASSERT_TRUE(button && check && name && password && volume && colour);

  // A checkbox is toggled, not invoked.
  auto info = uia_resolve_ref(*tree_, check);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_FALSE(info->invokable);
  EXPECT_TRUE(info->toggleable);
  EXPECT_EQ(try_accessibility_actions(*tree_, check, *info),
            fmt::format("toggled checkbox \"Remember me\" [e{}] through accessibility", check));
  // The app's own output confirms that the widget really changed, which the answer alone would not
  // prove. It arrives from another process, so the test waits for it.
  EXPECT_TRUE(peers_->app().wait_for("checked True"));
  EXPECT_NE(ref_of(snapshot(), R"(checkbox "Remember me" \(checked\))"), 0u);

  // The refs collected at the start stay in use after this and the earlier captures, since each of
  // these widgets is listed again under the same ref.
  reply = snapshot();
  auto set = uia_set_value(*tree_, name, "hello there");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(*set, "hello there");
  EXPECT_TRUE(peers_->app().wait_for("text hello there"));

  auto refused = uia_set_value(*tree_, password, "letmein");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "edit \"Password\" is a password field: the person types passwords themselves. Ask them, or use sign-in.");

  // The spaces are trimmed and the number is read back as "42", while the app prints the same
  // value as 42.0.
  auto slid = uia_set_value(*tree_, volume, " 42 ");
  ASSERT_TRUE(slid) << slid.error().message;
  EXPECT_EQ(*slid, "42");
  EXPECT_TRUE(peers_->app().wait_for("volume 42.0"));

  // The option's letter case differs from the item's; the report quotes the caller's.
  auto picked = uia_select_option(*tree_, colour, "blue");
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_EQ(*picked, "selected \"blue\" in combobox \"Colour\"");
  // The app reports the item's own spelling, which shows that the real item was picked and not
  // just the caller's text echoed.
  EXPECT_TRUE(peers_->app().wait_for("colour Blue"));
  auto none = uia_select_option(*tree_, colour, "Mauve");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message,
            "combobox \"Colour\" has no option named \"Mauve\": capture with the list open to see its options.");

  ASSERT_TRUE(uia_element_action(*tree_, button, ElementAction::invoke));
  EXPECT_TRUE(peers_->app().wait_for("clicked"));
  // The button can be invoked but not toggled, so this must be refused even though the same ref
  // has just worked.
  auto unsupported = uia_element_action(*tree_, button, ElementAction::toggle);
  ASSERT_FALSE(unsupported);
  EXPECT_EQ(unsupported.error().message, "button \"Press me\" does not support toggle");
  ASSERT_TRUE(uia_element_action(*tree_, name, ElementAction::focus));

  // A number that no capture here handed out gets the same sentence as a ref that has dropped off
  // the latest one.
  auto unknown = uia_resolve_ref(*tree_, 9999);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "e9999 is not on the latest capture: capture again and use a ref from it.");
}

TEST_F(ElementTreeOnDesktop, ChecksWhatLiesAtAPoint) {
  TreeReply reply = snapshot();
  std::uint32_t button = ref_of(reply, R"(button "Press me")");
  std::uint32_t check = ref_of(reply, R"(checkbox "Remember me")");
  auto on_button = uia_resolve_ref(*tree_, button);
  auto on_check = uia_resolve_ref(*tree_, check);
  // Both must have been read before their rectangles are used below.
  ASSERT_TRUE(on_button && on_check);
  auto centre = [](const ElementInfo& i) {
    return std::pair{(i.rect.left + i.rect.right) / 2, (i.rect.top + i.rect.bottom) / 2};
  };
  auto [bx, by] = centre(*on_button);
  auto [kx, ky] = centre(*on_check);
  // At its own centre the button is what lies there, so the answer is empty.
  auto here = uia_check_point(*tree_, button, bx, by);
  ASSERT_TRUE(here) << here.error().message;
  EXPECT_EQ(*here, std::nullopt);
  // Asks about the button at the centre of the checkbox. The answer names what is found there,
  // which tells a caller that a click at that point would miss the button.
  auto elsewhere = uia_check_point(*tree_, button, kx, ky);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message;
  EXPECT_EQ(*elsewhere, "checkbox \"Remember me\"");
}

// A program that stops answering delays a request by at most the worker's deadline; once it
// answers again, so does the element tree.
TEST_F(ElementTreeOnDesktop, AStoppedAppDelaysARequestButNeverHangsIt) {
  // Makes sure the tree works before the app is stopped, so a later failure can be put down to the
  // stop.
  ASSERT_NE(ref_of(snapshot(), R"(button "Press me")"), 0u);
  // SIGSTOP cannot be caught or ignored. The process stays alive with its connections open but
  // answers nothing, which is harder to notice than a program that has exited.
  ASSERT_EQ(::kill(peers_->app().pid(), SIGSTOP), 0);
  auto started = std::chrono::steady_clock::now();
  auto stalled = tree_->uia_element_tree(request());
  // The time is taken before the app is resumed, and the app is resumed before any check, so a
  // failing check cannot leave it frozen.
  auto took = std::chrono::steady_clock::now() - started;
  ::kill(peers_->app().pid(), SIGCONT);
  EXPECT_LT(took, 9s);
  // Either the window could not be read within the call time-outs, or the worker gave up.
  if (stalled) {
    // The window keeps its line and its ref even when its content cannot be read, and no widgets
    // from the earlier capture are filled in.
    EXPECT_THAT(text_of(*stalled), HasSubstr("[front] [e1] (unreadable)"));
    EXPECT_THAT(text_of(*stalled), Not(HasSubstr("Press me")));
  } else {
    EXPECT_EQ(stalled.error().message, worker_hung_text());
  }
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::uint32_t again = 0;
  while (again == 0 && std::chrono::steady_clock::now() < deadline) {
    auto reply = tree_->uia_element_tree(request());
    // A failed reply is not an error here: the loop simply asks again until the button is back or
    // 30 seconds have passed.
    if (reply) again = ref_of(*reply, R"(button "Press me")");
  }
  EXPECT_NE(again, 0u);
}

TEST_F(ElementTreeOnDesktop, AClosedWindowsRefsAreGone) {
  TreeReply reply = snapshot();
  std::uint32_t button = ref_of(reply, R"(button "Press me")");
  ASSERT_NE(button, 0u);
  peers_->app().stop();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  // Stopping the app takes a moment to show on the accessibility side, so the ref may still
  // resolve at first. The loop asks every 50 ms until it is refused or 10 seconds are over.
  Result<ElementInfo> info = uia_resolve_ref(*tree_, button);
  while (info && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    info = uia_resolve_ref(*tree_, button);
  }
  ASSERT_FALSE(info);
  // The label comes from what was kept at the capture, since the element itself can no longer be
  // asked.
  EXPECT_EQ(info.error().message, fmt::format("e{} (button \"Press me\") is gone from the screen: capture again.", button));
}

}  // namespace
}  // namespace qv::computer_use

namespace qv::computer_use {
namespace {

// The real clock, keeping the pauses asked for.
class RecordedPauses final : public TimeSource {
 public:
  std::uint64_t unix_ms() const override { return system_time().unix_ms(); }
  std::chrono::steady_clock::time_point steady() const override { return system_time().steady(); }
  // Passed on without being recorded; the list holds only the pauses made through wait.
  Task<void> sleep(std::chrono::nanoseconds d) const override { return system_time().sleep(d); }
  void wait(std::chrono::nanoseconds d) const override {
    // Noted before the real pause, and cut to whole milliseconds. The method is const, which is
    // why the list has to be mutable.
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    system_time().wait(d);
  }
  mutable std::vector<std::chrono::milliseconds> waits;
};

// A Chromium window's tree, built by the browser after the first questions, through the capture
// snapshot that asks a sparse one again; pressing a page button by ref runs its handler.
TEST(ElementTreeOfChromium, ListsAndPressesThePage) {
  if (!test::find_xvfb()) GTEST_SKIP() << "Xvfb is not installed";
  if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
  if (!test::find_chromium()) GTEST_SKIP() << "Chromium is not installed";
  test::Xvfb xvfb;
  ASSERT_FALSE(xvfb.name().empty()) << "Xvfb did not start";
  test::WidgetsDesktop peers(xvfb.name(), "");
  ASSERT_TRUE(peers.ok());
  // Pressing the button changes the document's title, and the browser shows that in the window
  // title. The effect can thus be seen from outside, without asking the accessibility tree. The
  // input gets its name from aria-label.
  auto browser = peers.chromium(
      "<title>Page</title><button onclick=\"document.title='Pressed'\">Hello</button>"
      "<input aria-label=Box><a href=#x>Link</a>",
      peers.runtime_dir());
  auto opened = platform::open_x11_desktop(xvfb.name().c_str());
  ASSERT_TRUE(opened) << opened.error().message;
  std::shared_ptr<platform::DesktopPlatform> desktop = std::move(*opened);
  auto window = wait_for_window(*desktop, "Page - Chromium");
  ASSERT_TRUE(window) << browser->output();

  RecordedPauses pauses;
  std::vector<std::chrono::milliseconds>& waits = pauses.waits;
  ElementTree::Options options;
  // The tree keeps using this clock through the pointer, so pauses is declared ahead of the tree
  // and is destroyed after it.
  options.time = &pauses;
  ElementTree tree([desktop] { return platform::open_atspi_accessibility([desktop]() -> Result<std::shared_ptr<platform::DesktopPlatform>> { return desktop; }); },
                   options);
  // The capture plan knows the browser by the class X11 gives its window.
  CaptureTarget target;
  target.kind = CaptureTarget::Kind::app;
  target.name = window->app_name;
  // The plan is given a pause that does nothing, so it neither waits nor adds to the recorded
  // list.
  auto plan = plan_capture(target, *desktop, [](std::chrono::milliseconds) {});
  ASSERT_TRUE(plan) << plan.error().message;
  std::vector<CaptureWindowEntry> listed;
  for (const auto& entry : plan->listed)
    if (entry.handle == window->handle) listed.push_back(entry);
  // The plan may list other windows too, so the entries are cut down to the browser's by handle.
  // Exactly one must remain, because the checks below read the first.
  ASSERT_EQ(listed.size(), 1u) << "class " << window->class_name;
  EXPECT_TRUE(listed[0].targeted);
  EXPECT_TRUE(listed[0].chromium) << "class " << window->class_name;
  std::uint32_t hello = 0;
  TreeReply reply;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // The page may be missing from the first replies while the browser is still building its tree,
  // so the capture is repeated until the button is listed or 30 seconds have passed.
  while (hello == 0 && std::chrono::steady_clock::now() < deadline) {
    auto got = tree.snapshot_capture_tree(listed, CaptureGeometry{}, std::nullopt);
    ASSERT_TRUE(got) << got.error().message;
    reply = *got;
    // A sparse reply is asked once more, after 700 ms.
    if (reply.lines.size() < 15) {
      // The list is not emptied between rounds, so this proves that a pause was made by now, not
      // that this round made one.
      EXPECT_FALSE(waits.empty());
    }
    // Any indent is accepted, since the depth of the page inside the browser's window is not fixed
    // here. The line must end right after the ref, so a position after it would not match.
    hello = ref_of(reply, R"(^ +- button "Hello" \[e\d+\]$)");
  }
  SCOPED_TRACE(text_of(reply));
  ASSERT_NE(hello, 0u);
  EXPECT_NE(ref_of(reply, R"(^ +- edit "Box" \[e\d+\]$)"), 0u);
  EXPECT_NE(ref_of(reply, R"(^ +- link "Link" \[e\d+\]$)"), 0u);
  auto info = uia_resolve_ref(tree, hello);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(try_accessibility_actions(tree, hello, *info),
            fmt::format("pressed button \"Hello\" [e{}] through accessibility", hello));
  // The new window title proves that the page's handler ran, beyond the action merely being
  // accepted.
  EXPECT_TRUE(wait_for_window(*desktop, "Pressed - Chromium"));
}

// Without an accessibility bus every request says so, the first and each later one (the
// service library cannot connect twice and would end the program if asked again).
TEST(ElementTreeWithoutBus, AnswersUnavailableEachTime) {
  if (auto missing = test::missing_widget_peers()) GTEST_SKIP() << *missing;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/qv-bus", 1);
  ::unsetenv("DISPLAY");
  ::unsetenv("AT_SPI_BUS_ADDRESS");
  // The environment is changed before the tree is opened, so the service finds no bus to reach. A
  // recorded desktop stands in for the real one because no display is available either.
  std::shared_ptr<platform::DesktopPlatform> desktop = std::make_shared<platform::RecordingDesktop>();
  auto tree = open_desktop_element_tree([desktop]() -> Result<std::shared_ptr<platform::DesktopPlatform>> { return desktop; });
  TreeRequest request;
  request.windows.push_back({"Any", "", "", 1, true, false});
  // The second round checks that the failure is remembered and given again in the same words.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    auto reply = tree->uia_element_tree(request);
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message, "AT-SPI is unavailable: the accessibility bus cannot be reached");
  }
  // A ref question also reports the missing service, and not that the ref is absent from the
  // latest capture.
  EXPECT_EQ(uia_resolve_ref(*tree, 1).error().message, "AT-SPI is unavailable: the accessibility bus cannot be reached");
}

}  // namespace
}  // namespace qv::computer_use
