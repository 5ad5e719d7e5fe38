/*
 * Answers the accessibility interface from a tree of FakeNode records in memory, which a test
 * builds with fake_node and add_child. An element shares its node, so actions and text reads
 * through any element act on the same record, but the properties it reports are a copy taken when
 * it was made; refreshed() makes an element with the current ones. The actions log themselves on
 * the node before they can be refused, so a test can see what was asked either way.
 */
#include "tests/computer_use/element_fake.h"

#include <fmt/format.h>

namespace qv::test {

using platform::Accessible;
using platform::ElementCall;

std::shared_ptr<FakeNode> fake_node(platform::ControlType type, std::string name) {
  auto node = std::make_shared<FakeNode>();
  node->props.control_type = type;
  node->props.name = std::move(name);
  node->props.rect = {10, 10, 20, 20};
  return node;
}

// The parent owns the child and the child keeps only a bare pointer back, so there is no ownership
// cycle; that pointer is good only while the parent node lives.
std::shared_ptr<FakeNode> add_child(const std::shared_ptr<FakeNode>& parent, std::shared_ptr<FakeNode> child) {
  child->parent = parent.get();
  parent->children.push_back(child);
  return child;
}

Result<std::vector<Accessible>> FakeElement::children() {
  std::vector<Accessible> out;
  for (const auto& child : node_->children) out.push_back(std::make_unique<FakeElement>(child));
  return out;
}

Result<Accessible> FakeElement::refreshed() {
  if (node_->gone) return fail("gone");
  return Accessible(std::make_unique<FakeElement>(node_));
}

Result<Accessible> FakeElement::parent() {
  if (node_->parent == nullptr) return fail("no parent");
  // The parent's owner keeps it alive; an alias that owns nothing is enough here.
  return Accessible(std::make_unique<FakeElement>(std::shared_ptr<FakeNode>(std::shared_ptr<FakeNode>(), node_->parent)));
}

bool FakeElement::same_element(const platform::AccessibleElement& other) const {
  const auto* theirs = dynamic_cast<const FakeElement*>(&other);
  return theirs != nullptr && theirs->node_.get() == node_.get();
}

Result<std::vector<Accessible>> FakeElement::find_named(std::string_view name) {
  std::vector<Accessible> found;
  std::string wanted = to_lower(name);
  // Pushed in reverse so that popping from the back visits the nodes in tree order, a parent
  // before what is below it. The starting element itself is not matched.
  std::vector<std::shared_ptr<FakeNode>> stack(node_->children.rbegin(), node_->children.rend());
  while (!stack.empty()) {
    auto next = stack.back();
    stack.pop_back();
    if (to_lower(next->props.name) == wanted) found.push_back(std::make_unique<FakeElement>(next));
    stack.insert(stack.end(), next->children.rbegin(), next->children.rend());
  }
  return found;
}

Result<void> FakeElement::perform(ElementCall call) {
  // Indexed by the enum's number, so the order here must follow ElementCall.
  static constexpr const char* kNames[] = {"invoke", "toggle", "select", "focus", "scroll", "expand", "collapse"};
  node_->calls.push_back(kNames[static_cast<int>(call)]);
  if (node_->calls_fail) return fail("refused");
  // This changes the node, not this element's copied properties: the new state shows only through
  // a refreshed element.
  if (call == ElementCall::expand) node_->props.expand_state = 1;
  if (call == ElementCall::collapse) node_->props.expand_state = 0;
  return ok();
}

Result<void> FakeElement::set_text(std::string_view text) {
  node_->calls.push_back(fmt::format("set_text {}", text));
  if (node_->calls_fail) return fail("refused");
  node_->text = std::string(text);
  return ok();
}

Result<void> FakeElement::set_number(double value) {
  node_->calls.push_back(fmt::format("set_number {}", value));
  if (node_->calls_fail) return fail("refused");
  node_->number = value;
  return ok();
}

Result<Accessible> FakeAccessibility::window_element(platform::WindowHandle window) {
  // Counted before the lookup, so failed asks count too.
  ++desktop_->window_asks;
  for (const auto& w : desktop_->windows) {
    if (w.handle == window && !w.root->gone) return Accessible(std::make_unique<FakeElement>(w.root));
  }
  return fail("no such window");
}

Result<Accessible> FakeAccessibility::element_at(std::int32_t, std::int32_t) {
  if (!desktop_->at_point) return fail("nothing is there");
  return Accessible(std::make_unique<FakeElement>(desktop_->at_point));
}

}  // namespace qv::test
