// The actions by ref and their refusals, over an accessibility service of records: what each
// asks of the element, in which order, and the sentences.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <fmt/format.h>

#include "app/computer_use/element_actions.h"
#include "app/computer_use/element_tree.h"
#include "tests/computer_use/element_fake.h"

namespace qv::computer_use {
namespace {

using platform::ControlType;
using test::add_child;
using test::fake_node;
using test::FakeNode;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr WindowHandle kWindow = 5;

// Tests edit the records in desktop_ directly, and the tree reads the same records through its
// accessibility service. The usual course is to add nodes under root_, take a ref with
// snapshot_ref, then call an action and look at the calls the node kept. A node changed after the
// snapshot shows whether an action reads the live element or what was listed.
class ElementActionsByRef : public ::testing::Test {
 protected:
  ElementActionsByRef() {
    root_ = fake_node(ControlType::window, "Form");
    desktop_->windows.push_back({kWindow, root_});
    // The factory gets its own shared pointer by copy, so it keeps the records alive without
    // holding on to the fixture.
    auto desktop = desktop_;
    tree_ = std::make_unique<ElementTree>([desktop]() -> Result<std::unique_ptr<platform::Accessibility>> {
      return std::unique_ptr<platform::Accessibility>(std::make_unique<test::FakeAccessibility>(desktop));
    });
  }

  // Lists the window; answers the ref of the line naming `label`.
  std::uint32_t snapshot_ref(const std::string& label) {
    TreeRequest r;
    r.windows.push_back({"Form", "", "", kWindow, true, false});
    auto reply = tree_->uia_element_tree(r);
    // ASSERT_TRUE cannot stand here: it returns without a value, and this function has one to
    // return.
    EXPECT_TRUE(reply) << reply.error().message;
    for (const auto& line : reply->lines) {
      // The match is on part of the line and the first one wins, so "Print" finds the button ahead
      // of the caption "Print label" inside it.
      if (line.text.find(label) != std::string::npos) return line.ref;
    }
    ADD_FAILURE() << label << " is not listed";
    // 0 stands for no ref; the failure recorded above already marks the test as failed.
    return 0;
  }

  std::shared_ptr<test::FakeDesktop> desktop_ = std::make_shared<test::FakeDesktop>();
  std::shared_ptr<FakeNode> root_;
  std::unique_ptr<ElementTree> tree_;
};

TEST_F(ElementActionsByRef, ResolveReadsTheElementNow) {
  auto save = add_child(root_, fake_node(ControlType::button, "Save"));
  save->props.invoke_available = true;
  std::uint32_t ref = snapshot_ref("Save");
  // Changed after the snapshot on purpose: the answer has to show these values and not the ones
  // the listing saw.
  save->props.rect = {1, 2, 3, 4};
  save->props.offscreen = true;
  auto info = uia_resolve_ref(*tree_, ref);
  ASSERT_TRUE(info) << info.error().message;
  EXPECT_EQ(info->label, "button \"Save\"");
  EXPECT_EQ(info->window, kWindow);
  EXPECT_EQ(info->rect, (WindowRect{1, 2, 3, 4}));
  EXPECT_TRUE(info->offscreen);
  EXPECT_TRUE(info->invokable);
  EXPECT_FALSE(info->is_window);
  // Ref 1 belongs to the window, which takes the first ref of a new tree.
  auto window = uia_resolve_ref(*tree_, 1);
  ASSERT_TRUE(window);
  EXPECT_TRUE(window->is_window);

  // A listed ref whose element has vanished is still known, so the refusal can name the button. A
  // ref that is not on the latest capture gets a different sentence, without a label.
  save->gone = true;
  EXPECT_EQ(uia_resolve_ref(*tree_, ref).error().message,
            fmt::format("e{} (button \"Save\") is gone from the screen: capture again.", ref));
  // A ref of an earlier snapshot that the latest did not list is unknown, while its element lives.
  save->gone = false;
  save->props.offscreen = false;
  add_child(root_, fake_node(ControlType::button, "Other"));
  std::uint32_t other_ref = snapshot_ref("Other");
  root_->children = {save};
  // Called for its effect alone: this listing becomes the latest capture, and it no longer holds
  // "Other".
  snapshot_ref("Save");
  EXPECT_EQ(uia_resolve_ref(*tree_, other_ref).error().message,
            fmt::format("e{} is not on the latest capture: capture again and use a ref from it.", other_ref));
  EXPECT_EQ(tree_->element_ref_label(other_ref), std::nullopt);
}

TEST_F(ElementActionsByRef, ActionsAndTheirRefusals) {
  // The refusal and the call are checked apart, because a refused action may or may not have
  // reached the element.
  struct Case {
    ElementAction action;
    std::function<void(FakeNode&)> offer;
    bool fails;
    std::string refusal;  // empty: succeeds
    std::string call;
  };
  // An action the element does not offer is refused without a call. One that is offered but fails,
  // like the toggle here, is refused in the same words after the call was made. Focus goes through
  // with nothing offered.
  const Case cases[] = {
      {ElementAction::invoke, [](FakeNode& n) { n.props.invoke_available = true; }, false, "", "invoke"},
      {ElementAction::invoke, [](FakeNode&) {}, false, "button \"Go\" does not support invoke", ""},
      {ElementAction::toggle, [](FakeNode& n) { n.props.toggle_available = true; }, true,
       "button \"Go\" does not support toggle", "toggle"},
      {ElementAction::select, [](FakeNode& n) { n.props.selection_item_available = true; }, false, "", "select"},
      {ElementAction::focus, [](FakeNode&) {}, false, "", "focus"},
      {ElementAction::scroll_into_view, [](FakeNode&) {}, false, "button \"Go\" does not support scrolling into view",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.refusal.empty() ? c.call : c.refusal);
    // Each case starts with an empty window, so "Go" can match the button of this case alone.
    root_->children.clear();
    auto go = add_child(root_, fake_node(ControlType::button, "Go"));
    c.offer(*go);
    go->calls_fail = c.fails;
    std::uint32_t ref = snapshot_ref("Go");
    auto done = uia_element_action(*tree_, ref, c.action);
    if (c.refusal.empty()) {
      EXPECT_TRUE(done) << done.error().message;
    } else {
      // A wrong success ends the whole test here, since there would be no error to read on the
      // next line.
      ASSERT_FALSE(done);
      EXPECT_EQ(done.error().message, c.refusal);
    }
    if (c.call.empty()) {
      EXPECT_THAT(go->calls, IsEmpty());
    } else {
      EXPECT_THAT(go->calls, ElementsAre(c.call));
    }
  }
}

TEST_F(ElementActionsByRef, AccessibilityActionsTryEachOfferedKind) {
  auto box = add_child(root_, fake_node(ControlType::check_box, "Agree"));
  box->props.toggle_available = true;
  box->props.toggle_state = 0;
  std::uint32_t ref = snapshot_ref("Agree");
  auto info = uia_resolve_ref(*tree_, ref);
  ASSERT_TRUE(info);
  // The success text carries the verb for the kind that worked, the label and the ref.
  EXPECT_EQ(try_accessibility_actions(*tree_, ref, *info),
            fmt::format("toggled checkbox \"Agree\" [e{}] through accessibility", ref));
  EXPECT_THAT(box->calls, ElementsAre("toggle"));

  // Every kind fails: none, after trying each offered one in order.
  box->props.invoke_available = box->props.selection_item_available = true;
  // The kinds to try come from the info passed in, so it has to be read again after more of them
  // are offered.
  ref = snapshot_ref("Agree");
  info = uia_resolve_ref(*tree_, ref);
  ASSERT_TRUE(info);
  // Drops the toggle of the first half, so that the list below holds this attempt alone.
  box->calls.clear();
  box->calls_fail = true;
  // Failing at every kind is an empty answer and not an error, which leaves the caller free to act
  // in another way.
  EXPECT_EQ(try_accessibility_actions(*tree_, ref, *info), std::nullopt);
  EXPECT_THAT(box->calls, ElementsAre("invoke", "toggle", "select"));
}

TEST_F(ElementActionsByRef, SetValue) {
  // There are three outcomes: a value read back, a refusal, or success with no value. The last
  // means that accessibility could not set it and the caller may type the text instead.
  struct Case {
    const char* name;
    std::function<void(FakeNode&)> shape;
    std::string text;
    std::optional<std::string> answer;  // the read back value
    std::string refusal;
    std::vector<std::string> calls;
  };
  // Text is tried before a number. For a number the input is trimmed and parsed, and the answer is
  // the parsed value written out again: " 42.50 " becomes 42.5 and "+3" becomes 3. "loud" does not
  // parse, so the slider is not called at all. Password and read-only fields are refused before
  // any call, although both offer a value.
  const std::vector<Case> cases = {
      {"text field", [](FakeNode& n) { n.props.value_available = true; }, "hello", "hello", "", {"set_text hello"}},
      {"password refused before anything is touched",
       [](FakeNode& n) {
         n.props.value_available = true;
         n.props.password = true;
       },
       "secret", std::nullopt,
       "edit \"Field\" is a password field: the person types passwords themselves. Ask them, or use sign-in.", {}},
      {"read-only",
       [](FakeNode& n) {
         n.props.value_available = true;
         n.read_only = true;
       },
       "x", std::nullopt, "edit \"Field\" is read-only", {}},
      {"slider without a text value", [](FakeNode& n) { n.props.range_value_available = true; }, " 42.50 ", "42.5", "",
       {"set_number 42.5"}},
      {"slider given a signed number", [](FakeNode& n) { n.props.range_value_available = true; }, "+3", "3", "",
       {"set_number 3"}},
      {"slider given words", [](FakeNode& n) { n.props.range_value_available = true; }, "loud", std::nullopt, "", {}},
      {"both refused: the caller types instead",
       [](FakeNode& n) {
         n.props.value_available = true;
         n.props.range_value_available = true;
         n.calls_fail = true;
       },
       "7", std::nullopt, "", {"set_text 7", "set_number 7"}},
      {"custom control with neither", [](FakeNode&) {}, "abc", std::nullopt, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    root_->children.clear();
    auto field = add_child(root_, fake_node(ControlType::edit, "Field"));
    c.shape(*field);
    std::uint32_t ref = snapshot_ref("Field");
    auto set = uia_set_value(*tree_, ref, c.text);
    // An empty refusal means the call must succeed, even in the cases where it brings back no
    // value.
    if (!c.refusal.empty()) {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message, c.refusal);
    } else {
      ASSERT_TRUE(set) << set.error().message;
      EXPECT_EQ(*set, c.answer);
    }
    // Compares the full list in order, so an extra call fails the case too, also after a refusal.
    EXPECT_EQ(field->calls, c.calls);
  }
}

TEST_F(ElementActionsByRef, SelectOption) {
  auto combo = add_child(root_, fake_node(ControlType::combo_box, "Size"));
  combo->props.expand_state = 0;
  // The ref is taken before the options exist, so they can be found only by searching the live
  // element.
  std::uint32_t ref = snapshot_ref("Size");
  // A caption of the same name comes first in document order; the item is the option.
  add_child(combo, fake_node(ControlType::text, "Large"));
  auto large = add_child(combo, fake_node(ControlType::list_item, "Large"));
  large->props.selection_item_available = true;
  // The option is matched without regard to case, while the answer quotes the text as the caller
  // wrote it.
  auto picked = uia_select_option(*tree_, ref, "LARGE");
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_EQ(*picked, "selected \"LARGE\" in combobox \"Size\"");
  EXPECT_THAT(large->calls, ElementsAre("select"));
  // The list is opened before the search and closed again after the pick.
  EXPECT_THAT(combo->calls, ElementsAre("expand", "collapse"));

  // Not under the list: looked for in its window.
  auto elsewhere = add_child(root_, fake_node(ControlType::list_item, "Huge"));
  // This item offers invoke but not selection, so picking it has to fall back to invoke.
  elsewhere->props.invoke_available = true;
  combo->calls.clear();
  picked = uia_select_option(*tree_, ref, "Huge");
  ASSERT_TRUE(picked) << picked.error().message;
  EXPECT_THAT(elsewhere->calls, ElementsAre("invoke"));

  combo->calls.clear();
  auto missing = uia_select_option(*tree_, ref, "Tiny");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message,
            "combobox \"Size\" has no option named \"Tiny\": capture with the list open to see its options.");
  // A search that finds nothing still closes the list it opened.
  EXPECT_THAT(combo->calls, ElementsAre("expand", "collapse"));

  // Found but neither selectable nor invokable: refused, and the list is left open.
  add_child(combo, fake_node(ControlType::list_item, "Stuck"));
  combo->calls.clear();
  auto stuck = uia_select_option(*tree_, ref, "Stuck");
  ASSERT_FALSE(stuck);
  EXPECT_EQ(stuck.error().message, "\"Stuck\" in combobox \"Size\" cannot be selected through accessibility: click it instead.");
  // There is no collapse this time: the refusal tells the caller to click the option, which needs
  // the list to stay open.
  EXPECT_THAT(combo->calls, ElementsAre("expand"));
}

TEST_F(ElementActionsByRef, WhatLiesAtAPoint) {
  auto outer = add_child(root_, fake_node(ControlType::group, "Toolbar"));
  auto button = add_child(outer, fake_node(ControlType::button, "Print"));
  auto caption = add_child(button, fake_node(ControlType::text, "Print label"));
  // The popup and the image are not added under the window, so they are neither above nor below
  // the target and count as something covering it.
  auto popup = fake_node(ControlType::menu, "Suggestions \"ranked\"");
  auto unnamed = fake_node(ControlType::image);
  // A terminal in a tab: GTK's notebook hands out no child at a point, so the hit stops at it,
  // three levels above the terminal.
  auto tabs = add_child(root_, fake_node(ControlType::tab, "Tabs"));
  auto page = add_child(add_child(tabs, fake_node(ControlType::tab_item, "Page")), fake_node(ControlType::pane));
  add_child(page, fake_node(ControlType::custom, "Terminal"));
  std::uint32_t ref = snapshot_ref("Print");
  // This second listing holds the Print button as well, so its ref stays valid for the cases
  // below.
  std::uint32_t terminal = snapshot_ref("Terminal");
  // The answer has three forms: an error when nothing can be read at the point, an empty value
  // when the target is reachable there, and otherwise the label of what covers it.
  struct Case {
    const char* name;
    std::shared_ptr<FakeNode> at;
    Result<std::optional<std::string>> answer;
  };
  // A hit on the target, on something inside it or on something that holds it all count as
  // reaching it. Double quotes inside a name turn into single ones, so the label's own quotes stay
  // unambiguous. An element without a name is given by its role alone.
  const Case cases[] = {
      {"the target", button, std::optional<std::string>()},
      {"a label inside the target", caption, std::optional<std::string>()},
      {"the target's container", outer, std::optional<std::string>()},
      {"the window above the container", root_, std::optional<std::string>()},
      {"a popup on top", popup, std::optional<std::string>("menu \"Suggestions 'ranked'\"")},
      {"an unnamed image", unnamed, std::optional<std::string>("image")},
      {"nothing readable", nullptr, Error(std::string("nothing is there"))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sets what the service reports as lying at any point, so the coordinates 1, 1 passed below
    // carry no meaning.
    desktop_->at_point = c.at;
    auto answer = uia_check_point(*tree_, ref, 1, 1);
    // Success and failure must agree before either side is read, because the branches below take
    // the value or the error from both.
    ASSERT_EQ(answer.ok(), c.answer.ok());
    if (answer) {
      EXPECT_EQ(*answer, *c.answer);
    } else {
      EXPECT_EQ(answer.error().message, c.answer.error().message);
    }
  }
  // What holds the target never lies on top of it, however far up.
  for (const auto& at : {tabs, root_}) {
    desktop_->at_point = at;
    auto answer = uia_check_point(*tree_, terminal, 1, 1);
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_EQ(*answer, std::nullopt);
  }
  // The button sits in the toolbar's branch and the terminal in the tabs' branch. The window they
  // share does not make one part of the other, so the button is reported as covering the terminal.
  desktop_->at_point = button;
  // value_or turns an error into an empty answer, which also fails the comparison.
  EXPECT_EQ(uia_check_point(*tree_, terminal, 1, 1).value_or(std::nullopt), "button \"Print\"");
}

}  // namespace
}  // namespace qv::computer_use
