// The element list's lines, refs and limits, and the actions by ref, over an accessibility
// service of records (element_fake.h).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/computer_use/element_actions.h"
#include "app/computer_use/element_tree.h"
#include "tests/computer_use/element_fake.h"

namespace qv::computer_use {
namespace {

using namespace std::chrono_literals;
using platform::ControlType;
using test::add_child;
using test::fake_node;
using test::FakeNode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Ties the window in the request to the one on the fake desktop, which is looked up by this
// handle.
constexpr WindowHandle kWindow = 77;

// One desktop with one window, and a tree over it that a test snapshots as often as it likes.
// Tests shape the nodes under root_ and set geometry_, chromium_ and step_ before a snapshot, and
// these are read again each time.
class ElementTreeRules : public ::testing::Test {
 protected:
  ElementTreeRules() {
    root_ = fake_node(ControlType::window, "Editor");
    desktop_->windows.push_back({kWindow, root_});
  }

  // Made on first use and then kept, because refs last from one snapshot to the next only within
  // the same tree. A test that needs numbering from e1 resets tree_ first.
  ElementTree& tree() {
    if (!tree_) {
      ElementTree::Options options;
      options.worker.reply = 2s;
      options.time = &clock_;
      // A local copy, so that the lambda shares ownership of the desktop and does not capture the
      // fixture.
      auto desktop = desktop_;
      tree_ = std::make_unique<ElementTree>(
          [desktop]() -> Result<std::unique_ptr<platform::Accessibility>> {
            return std::unique_ptr<platform::Accessibility>(std::make_unique<test::FakeAccessibility>(desktop));
          },
          options);
    }
    return *tree_;
  }

  // Built anew for each snapshot, so a change to geometry_ or chromium_ takes effect at the next
  // one.
  TreeRequest request(std::optional<std::string> find = std::nullopt) {
    TreeRequest r;
    r.geometry = geometry_;
    r.windows.push_back({"Editor", "editor", "front", kWindow, true, chromium_});
    r.find = std::move(find);
    return r;
  }

  TreeReply snapshot(std::optional<std::string> find = std::nullopt) {
    auto reply = tree().uia_element_tree(request(std::move(find)));
    EXPECT_TRUE(reply) << reply.error().message;
    // A failed snapshot is reported above and then read as an empty reply, so the caller's own
    // checks still run and do not touch a missing value.
    return reply ? *reply : TreeReply{};
  }

  static std::vector<std::string> texts(const TreeReply& reply) {
    std::vector<std::string> out;
    for (const auto& line : reply.lines) out.push_back(line.text);
    return out;
  }

  std::shared_ptr<test::FakeDesktop> desktop_ = std::make_shared<test::FakeDesktop>();
  std::shared_ptr<FakeNode> root_;
  // Scale 1 with its origin at 0,0, so screen and image coordinates are the same; tests that do
  // not care about positions reset it, and the lines then end at the ref.
  std::optional<TreeGeometry> geometry_ = TreeGeometry{1.0, 0, 0, 1000, 800};
  bool chromium_ = false;
  std::chrono::steady_clock::time_point now_{};
  // At zero the clock stands still, so a long walk over thousands of nodes cannot run into the
  // deadline by chance.
  std::chrono::steady_clock::duration step_{0};
  std::vector<std::chrono::milliseconds> waits_;
  // Each look moves the clock on by `step_`; the pauses are recorded and take no time.
  class SteppingClock final : public TimeSource {
   public:
    explicit SteppingClock(ElementTreeRules& f) : f_(f) {}
    std::uint64_t unix_ms() const override { return 0; }
    // Moves the clock first and answers the new time, so even the first look is one step on.
    std::chrono::steady_clock::time_point steady() const override { return f_.now_ += f_.step_; }
    Task<void> sleep(std::chrono::nanoseconds d) const override {
      wait(d);
      co_return;
    }
    void wait(std::chrono::nanoseconds d) const override {
      f_.waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
    }

   private:
    ElementTreeRules& f_;
  };
  SteppingClock clock_{*this};
  // Declared after clock_ so that it is destroyed first: the tree holds a pointer to the clock.
  std::unique_ptr<ElementTree> tree_;
};

// Checks one element's line at a time. The window always takes e1, so the element under test is e2
// in each case.
TEST_F(ElementTreeRules, LineOfAnElement) {
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> shape;
    std::optional<TreeGeometry> geometry;
    std::string line;  // after "  - "
  };
  // The image point is the rectangle's centre, less the origin, divided by the scale. In the
  // scaled case {100, 100, 301, 301} has its centre at 200,200; less 100 that is 100, and halved
  // it gives @50,50. A centre at x 1250 lies outside the 1000 wide image, so that line has no
  // point.
  const TreeGeometry screen{1.0, 0, 0, 1000, 800};
  const std::vector<Case> cases = {
      {"focused button at its centre",
       [](FakeNode& n) {
         n.props.name = "Save as";
         n.props.focused = true;
         // The centre is cut to whole numbers: 400 and 425 give 412, 80 and 97 give 88.
         n.props.rect = {400, 80, 425, 97};
       },
       screen, R"(button "Save as" (focused) [e2] @412,88)"},
      {"button without a name", [](FakeNode& n) { n.props.name.clear(); }, screen, "button [e2] @15,15"},
      {"scaled and offset", [](FakeNode& n) { n.props.rect = {100, 100, 301, 301}; },
       TreeGeometry{2.0, 100, 100, 500, 500}, R"(button "OK" [e2] @50,50)"},
      {"centre outside the image", [](FakeNode& n) { n.props.rect = {1200, 10, 1300, 20}; }, screen,
       R"(button "OK" [e2])"},
      {"empty rectangle", [](FakeNode& n) { n.props.rect = {10, 10, 10, 20}; }, screen, R"(button "OK" [e2])"},
      {"no geometry", [](FakeNode&) {}, std::nullopt, R"(button "OK" [e2])"},
      {"checked and disabled",
       [](FakeNode& n) {
         n.props.control_type = ControlType::check_box;
         // The state counts only together with this flag: 1 reads as checked and 2 as mixed, and
         // the case that sets a state without the flag shows neither.
         n.props.toggle_available = true;
         n.props.toggle_state = 1;
         n.props.enabled = false;
       },
       std::nullopt, R"(checkbox "OK" (disabled, checked) [e2])"},
      {"mixed", [](FakeNode& n) { n.props.toggle_available = true, n.props.toggle_state = 2; }, std::nullopt,
       R"(button "OK" (mixed) [e2])"},
      {"toggle state without the pattern", [](FakeNode& n) { n.props.toggle_state = 1; }, std::nullopt,
       R"(button "OK" [e2])"},
      {"password value hidden",
       [](FakeNode& n) {
         n.props.control_type = ControlType::edit;
         n.props.password = true;
         // Must not turn up in the line, which says (hidden) in its place.
         n.props.value = "hunter2";
       },
       std::nullopt, R"(edit "OK" = (hidden) [e2])"},
      {"value equal to the name",
       [](FakeNode& n) {
         n.props.control_type = ControlType::edit;
         // A value that only repeats the name is left out of the line.
         n.props.value = "OK";
       },
       std::nullopt, R"(edit "OK" [e2])"},
      {"range value in shortest form",
       [](FakeNode& n) {
         n.props.control_type = ControlType::slider;
         n.props.range_value = 0.25;
         n.props.range_value_available = true;
       },
       std::nullopt, R"(slider "OK" = "0.25" [e2])"},
      {"range value without the pattern",
       [](FakeNode& n) {
         n.props.control_type = ControlType::slider;
         // Ignored, since range_value_available is not set; otherwise the line would show a value
         // of 50.
         n.props.range_value = 50;
       },
       std::nullopt, R"(slider "OK" [e2])"},
      {"selected item", [](FakeNode& n) { n.props.control_type = ControlType::list_item, n.props.selected = true; },
       std::nullopt, R"(listitem "OK" (selected) [e2])"},
      {"quotes and white space cleaned", [](FakeNode& n) { n.props.name = "  Say \"hi\"\n\tnow\u00a0 "; },
       std::nullopt, R"(button "Say 'hi' now" [e2])"},
      {"long name cut", [](FakeNode& n) { n.props.name = std::string(120, 'x'); }, std::nullopt,
       fmt::format("button \"{}\u2026\" [e2]", std::string(100, 'x'))},
      {"unknown control type", [](FakeNode& n) { n.props.control_type = static_cast<ControlType>(60000); },
       std::nullopt, R"(element "OK" [e2])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_->children.clear();
    auto node = add_child(root_, fake_node(ControlType::button, "OK"));
    c.shape(*node);
    geometry_ = c.geometry;
    // A tree kept from the case before would remember its keys and give a differently named
    // element a later ref than e2.
    tree_.reset();
    TreeReply reply = snapshot();
    EXPECT_THAT(texts(reply), ElementsAre(R"(- window "Editor" (editor) [front] [e1])", "  - " + c.line));
  }
}

// Covers which nodes get a line and at what depth. A skipped node takes no ref either, so the
// seven lines are numbered e1 to e7 without a gap.
TEST_F(ElementTreeRules, OutlineOfAWindow) {
  geometry_.reset();
  // Without a name the pane gets no line, and its children move up to stand directly below the
  // window.
  auto pane = add_child(root_, fake_node(ControlType::pane));
  auto group = add_child(pane, fake_node(ControlType::group, "Options"));
  add_child(group, fake_node(ControlType::text, "Options"));  // the group's own caption
  add_child(group, fake_node(ControlType::text, "Pick one"));
  // A scroll bar is dropped with all that is in it, so "Line down" does not appear though it is a
  // named button.
  auto bar = add_child(group, fake_node(ControlType::scroll_bar, "Vertical"));
  add_child(bar, fake_node(ControlType::button, "Line down"));
  auto hidden = add_child(group, fake_node(ControlType::button, "Hidden"));
  // Enough on its own to keep the button out of the list.
  hidden->props.offscreen = true;
  auto closed = add_child(pane, fake_node(ControlType::combo_box, "Size"));
  // Zero is collapsed: the box is listed but the item inside it is not.
  closed->props.expand_state = 0;
  add_child(closed, fake_node(ControlType::list_item, "Small"));
  auto open = add_child(pane, fake_node(ControlType::combo_box, "Colour"));
  // One is expanded, so the contents are walked. The list between has no name and is passed over
  // like the pane, which puts "Red" one level below the box.
  open->props.expand_state = 1;
  auto list = add_child(open, fake_node(ControlType::list));
  add_child(list, fake_node(ControlType::list_item, "Red"));
  auto unnamed_text = add_child(pane, fake_node(ControlType::text));
  // A value does not save a text element that has no name: it gets no line.
  unnamed_text->props.value = "orphan";
  auto leaf = add_child(pane, fake_node(ControlType::button, "Leaf"));
  // What is inside a button gives no line of its own.
  add_child(leaf, fake_node(ControlType::text, "Inside a button"));

  TreeReply reply = snapshot();
  EXPECT_THAT(texts(reply), ElementsAre(R"(- window "Editor" (editor) [front] [e1])",
                                        R"(  - group "Options" [e2])",
                                        R"(    - text "Pick one" [e3])",
                                        R"(  - combobox "Size" (collapsed) [e4])",
                                        R"(  - combobox "Colour" (expanded) [e5])",
                                        R"(    - listitem "Red" [e6])",
                                        R"(  - button "Leaf" [e7])"));
  EXPECT_THAT(reply.notes, IsEmpty());
}

TEST_F(ElementTreeRules, RefsStayWithTheirElements) {
  geometry_.reset();
  auto a = add_child(root_, fake_node(ControlType::button, "Go"));
  auto b = add_child(root_, fake_node(ControlType::button, "Go"));
  auto named = add_child(root_, fake_node(ControlType::edit, "Search"));
  // With an id the element is known by that and not by its name, which the renaming below relies
  // on.
  named->props.automation_id = "search";
  TreeReply first = snapshot();
  ASSERT_THAT(texts(first), ElementsAre(R"(- window "Editor" (editor) [front] [e1])", R"(  - button "Go" [e2])",
                                        R"(  - button "Go" [e3])", R"(  - edit "Search" [e4])"));
  // A renamed element keeps its ref through its automation id; a new element before two of the
  // same type and name shifts their occurrence numbers and so their refs.
  named->props.name = "Find";
  // Put in by hand because add_child only appends, so the parent pointer has to be set here too.
  root_->children.insert(root_->children.begin(), fake_node(ControlType::button, "Go"));
  root_->children.front()->parent = root_.get();
  TreeReply second = snapshot();
  // The three buttons are told apart only by their order: the first and second "Go" keep e2 and
  // e3, though e2 now means the new button, and the third is a new key and gets e5. The edit keeps
  // e4 under its new name.
  EXPECT_THAT(texts(second), ElementsAre(R"(- window "Editor" (editor) [front] [e1])", R"(  - button "Go" [e2])",
                                         R"(  - button "Go" [e3])", R"(  - button "Go" [e5])",
                                         R"(  - edit "Find" [e4])"));
  EXPECT_EQ(tree().element_ref_label(4), "edit \"Find\"");
  // The label leaves out the [front] mark that the window's line has.
  EXPECT_EQ(tree().element_ref_label(1), "window \"Editor\" (editor)");

  // Refs belong to their worker: a hung job abandons it and the next one starts at e1 again.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ElementTree::Options options;
  // Short, so that the job that hangs on purpose below is given up soon.
  options.worker.reply = 100ms;
  auto desktop = desktop_;
  ElementTree short_lived(
      [desktop]() -> Result<std::unique_ptr<platform::Accessibility>> {
        return std::unique_ptr<platform::Accessibility>(std::make_unique<test::FakeAccessibility>(desktop));
      },
      options);
  auto before = short_lived.uia_element_tree(request());
  ASSERT_TRUE(before);
  auto later = add_child(root_, fake_node(ControlType::button, "Later"));
  before = short_lived.uia_element_tree(request());
  ASSERT_TRUE(before);
  // This tree counts for itself: the window is e1, the three buttons e2 to e4, the edit e5, and so
  // the new button is e6.
  EXPECT_EQ(before->lines.back().ref, 6u);
  auto hung = short_lived.worker().request<int>([released](WorkerContext&) -> Result<int> {
    // Blocks until the test sets the promise, well past the 100 ms allowed for a reply, so the
    // request comes back with the hung text.
    released.wait();
    return 0;
  });
  ASSERT_FALSE(hung);
  EXPECT_EQ(hung.error().message, worker_hung_text());
  EXPECT_EQ(uia_resolve_ref(short_lived, 6).error().message,
            "e6 is not on the latest capture: capture again and use a ref from it.");
  // Had the old keys lived on, "Later" would still be e6; as e2 it shows that the numbering began
  // again.
  root_->children = {later};
  auto fresh = short_lived.uia_element_tree(request());
  // Set before the assertion, which may return from the test: short_lived is destroyed before the
  // promise, and would otherwise go while the job still waits.
  release.set_value();
  ASSERT_TRUE(fresh) << fresh.error().message;
  EXPECT_THAT(texts(*fresh), ElementsAre(R"(- window "Editor" (editor) [front] [e1])", R"(  - button "Later" [e2])"));
}

TEST_F(ElementTreeRules, LimitsAndFind) {
  geometry_.reset();
  // With the window this makes 2001 elements, more than a plain snapshot walks but fewer than one
  // with find does.
  for (int i = 0; i < 2000; ++i) add_child(root_, fake_node(ControlType::button, fmt::format("Item {}", i)));
  // 1500 elements without find: cut short, then 300 lines of 1501.
  TreeReply plain = snapshot();
  EXPECT_EQ(plain.lines.size(), 300u);
  // The window line is not counted in the 1500, so there are 1501 lines, and 1501 less the 300
  // shown leaves 1201.
  EXPECT_THAT(plain.notes,
              ElementsAre("The tree was cut short (a large window): pass `find` with words to search all of it.",
                          "1201 more lines not shown: pass `find` to search them, or capture one app."));
  // With find, 4000 elements: all of them, the window line kept, matched in any letter case.
  TreeReply found = snapshot("ITEM 1");
  EXPECT_EQ(found.lines.front().text, R"(- window "Editor" (editor) [front] [e1])");
  EXPECT_EQ(found.lines.size(), 300u);
  // The window line, then Item 1, Item 10-19, 100-199 and 1000-1999.
  EXPECT_THAT(found.notes, ElementsAre("Showing 1112 lines that match \"item 1\" of 2001.",
                                       "812 more lines not shown: pass `find` to search them, or capture one app."));
  // Lines left out by the filter or the limit still name their refs.
  std::uint32_t item5 = plain.lines[6].ref;
  ASSERT_EQ(plain.lines[6].text, fmt::format("  - button \"Item 5\" [e{}]", item5));
  EXPECT_EQ(tree().element_ref_label(item5), "button \"Item 5\"");
  // Items past the first 1500 get their refs with find: e1502 for Item 1500 onwards.
  EXPECT_EQ(tree().element_ref_label(2001), "button \"Item 1999\"");
  // Exactly 301 lines: one more-line.
  root_->children.resize(300);
  TreeReply edge = snapshot();
  EXPECT_EQ(edge.lines.size(), 300u);
  EXPECT_THAT(edge.notes, ElementsAre("1 more lines not shown: pass `find` to search them, or capture one app."));
  // A find of white space only is no find.
  EXPECT_EQ(snapshot("  ").notes, edge.notes);
}

TEST_F(ElementTreeRules, TheDeadlineCutsTheWalk) {
  geometry_.reset();
  auto pane = add_child(root_, fake_node(ControlType::pane, "Outer"));
  add_child(pane, fake_node(ControlType::button, "Deep"));
  // Each look is 1500 ms after the last, so one step stays within the 2 s and two, at 3 s, do not.
  step_ = 1500ms;  // the second look at the clock is past the 2 s deadline
  TreeReply reply = snapshot();
  // The walk ends after the pane's own line, so "Deep" is missing. What was read up to then is
  // still answered, with a note, and not as an error.
  EXPECT_THAT(texts(reply), ElementsAre(R"(- window "Editor" (editor) [front] [e1])", R"(  - pane "Outer" [e2])"));
  EXPECT_THAT(reply.notes,
              ElementsAre("The tree was cut short (a large window): pass `find` with words to search all of it."));
}

TEST_F(ElementTreeRules, WindowLines) {
  add_child(root_, fake_node(ControlType::button, "Inside"));
  TreeRequest r;
  // The fifth field is false here, unlike in request(), and the window then gets its line without
  // the elements in it, so "Inside" is not listed. An empty program name or state leaves out its
  // brackets.
  r.windows = {{"Editor", "", "", kWindow, false, false},
               {"Gone \"old\"", "viewer", "minimized", 99, false, false}};
  auto reply = tree().uia_element_tree(r);
  ASSERT_TRUE(reply);
  // No window on the desktop has the handle 99, so asking for it fails. The line still appears and
  // uses up e2, and double quotes in the title turn into single ones.
  EXPECT_THAT(texts(*reply), ElementsAre(R"(- window "Editor" [e1])",
                                         R"(- window "Gone 'old'" (viewer) [minimized] [e2] (unreadable))"));
  EXPECT_EQ(tree().element_ref_label(1), "window \"Editor\"");
  EXPECT_EQ(tree().element_ref_label(2), std::nullopt);  // an unreadable window has no target
  EXPECT_EQ(uia_resolve_ref(tree(), 2).error().message,
            "e2 is not on the latest capture: capture again and use a ref from it.");
}

TEST_F(ElementTreeRules, TheKeyMapIsEmptiedPastItsBound) {
  geometry_.reset();
  add_child(root_, fake_node(ControlType::button, "Keep"));
  auto batch = add_child(root_, fake_node(ControlType::pane, "Batch"));
  std::uint32_t kept = 0;
  // Replaces the whole batch with names that hold the round's number, so each round brings 1400
  // keys not seen before, while "Keep", the pane and the window stay the same.
  auto round_of = [&](int round) {
    batch->children.clear();
    for (int i = 0; i < 1400; ++i) add_child(batch, fake_node(ControlType::button, fmt::format("{}-{}", round, i)));
    return snapshot();
  };
  // 1400 new keys per snapshot: the 36th passes 50,001 keys after its first lines, and the map
  // starts over.
  for (int round = 0; round < 36; ++round) {
    TreeReply reply = round_of(round);
    ASSERT_GE(reply.lines.size(), 2u);
    if (round == 0) kept = reply.lines[1].ref;
    ASSERT_EQ(reply.lines[1].ref, kept) << round;
  }
  TreeReply after = round_of(36);
  // Its key went when the map was emptied, so "Keep" is numbered as if it were new.
  EXPECT_NE(after.lines[1].ref, kept);
  // Because the count goes on, a ref handed out before the map was emptied is not given to another
  // element.
  EXPECT_GT(after.lines[1].ref, 50000u);  // the counter is not reset
}

// When a Chromium window lists very few elements and no find was given, the capture pauses once
// and reads the window again.
TEST_F(ElementTreeRules, ASparseChromiumTreeIsAskedOnceMore) {
  struct Case {
    const char* name;
    bool chromium;
    // Any find rules out the second look, even a blank one, though for the listing itself a blank
    // find is the same as none.
    std::optional<std::string> find;
    // Three is sparse and fourteen is not; the cases do not pin down where between them the limit
    // lies.
    int buttons;
    bool retried;
  };
  const Case cases[] = {{"sparse chromium", true, std::nullopt, 3, true},
                        {"sparse chromium with find", true, "go", 3, false},
                        {"sparse chromium with a blank find", true, " ", 3, false},
                        {"sparse other app", false, std::nullopt, 3, false},
                        {"full chromium", true, std::nullopt, 14, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_->children.clear();
    for (int i = 0; i < c.buttons; ++i) add_child(root_, fake_node(ControlType::button, fmt::format("Go {}", i)));
    waits_.clear();
    // The tree and the desktop are kept across the cases, so the counter and the recorded pauses
    // have to start from nothing in each.
    desktop_->window_asks = 0;
    // Must be set before request() is called below, which copies it into the window's entry.
    chromium_ = c.chromium;
    // Only the windows are taken from the request; the geometry and the find are passed separately
    // here.
    auto reply = tree().snapshot_capture_tree(request().windows, CaptureGeometry{}, c.find);
    ASSERT_TRUE(reply);
    EXPECT_EQ(desktop_->window_asks, c.retried ? 2 : 1);
    // The pause goes through the fixture's clock, which records it, so the test checks its length
    // of 700 ms without waiting for it.
    EXPECT_EQ(waits_, c.retried ? std::vector<std::chrono::milliseconds>{700ms} : std::vector<std::chrono::milliseconds>{});
  }
}

// With no lines a fixed sentence takes their place and the notes follow, one to a line. The text
// does not end in a line break.
TEST_F(ElementTreeRules, ElementListText) {
  EXPECT_EQ(element_list_text(TreeReply{{}, {"note a", "note b"}}),
            "(no readable elements: use the image and coordinates)\nnote a\nnote b");
  EXPECT_EQ(element_list_text(TreeReply{{{1, "- window"}, {2, "  - button"}}, {}}), "- window\n  - button");
}

}  // namespace
}  // namespace qv::computer_use
