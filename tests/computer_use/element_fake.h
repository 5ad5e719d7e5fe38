#pragma once
// An accessibility service made of records, for the element tree's rules and limits that a
// real toolkit window cannot be made to show (thousands of elements, a clock that jumps, a
// control with no way to set it). Records what was asked of each element.

#include <memory>
#include <string>
#include <vector>

#include "app/core/utf8.h"
#include "app/platform/accessibility.h"

namespace qv::test {

struct FakeNode {
  platform::ElementProperties props;
  std::vector<std::shared_ptr<FakeNode>> children;
  FakeNode* parent = nullptr;
  bool gone = false;
  bool read_only = false;
  bool calls_fail = false;
  std::string text;
  double number = 0;
  std::vector<std::string> calls;  // "invoke", "set_text hello", ...
};

std::shared_ptr<FakeNode> fake_node(platform::ControlType type, std::string name = {});
// Appends `child` to `parent` and answers it.
std::shared_ptr<FakeNode> add_child(const std::shared_ptr<FakeNode>& parent, std::shared_ptr<FakeNode> child);

class FakeElement final : public platform::AccessibleElement {
 public:
  explicit FakeElement(std::shared_ptr<FakeNode> node) : node_(std::move(node)), props_(node_->props) {}
  const platform::ElementProperties& properties() const override { return props_; }
  Result<std::vector<platform::Accessible>> children() override;
  Result<platform::Accessible> refreshed() override;
  Result<platform::Accessible> parent() override;
  bool same_element(const platform::AccessibleElement& other) const override;
  Result<std::vector<platform::Accessible>> find_named(std::string_view name) override;
  Result<void> perform(platform::ElementCall call) override;
  bool read_only() override { return node_->read_only; }
  Result<void> set_text(std::string_view text) override;
  Result<std::string> text_now() override { return node_->text; }
  Result<void> set_number(double value) override;
  Result<double> number_now() override { return node_->number; }
  FakeNode* node() const { return node_.get(); }

 private:
  std::shared_ptr<FakeNode> node_;
  platform::ElementProperties props_;
};

// The windows and the element at every point; the test changes them between snapshots.
struct FakeDesktop {
  struct Window {
    platform::WindowHandle handle;
    std::shared_ptr<FakeNode> root;
  };
  std::vector<Window> windows;
  std::shared_ptr<FakeNode> at_point;
  int window_asks = 0;
};

class FakeAccessibility final : public platform::Accessibility {
 public:
  explicit FakeAccessibility(std::shared_ptr<FakeDesktop> desktop) : desktop_(std::move(desktop)) {}
  Result<platform::Accessible> window_element(platform::WindowHandle window) override;
  Result<platform::Accessible> element_at(std::int32_t x, std::int32_t y) override;

 private:
  std::shared_ptr<FakeDesktop> desktop_;
};

}  // namespace qv::test
