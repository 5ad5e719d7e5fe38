#include "app/computer_use/elements.h"

#include <memory>

#include <fmt/format.h>

namespace qv::computer_use {

std::string ref_not_on_capture(std::uint32_t ref) {
  return fmt::format("e{} is not on the latest capture: capture again and use a ref from it.", ref);
}

namespace {

class NoElementTree final : public ElementTree {
 public:
  explicit NoElementTree(std::string reason) : reason_(std::move(reason)) {}
  Result<ElementSnapshot> snapshot(const std::vector<CaptureWindowEntry>&, const CaptureGeometry&,
                                   const std::optional<std::string>&) override {
    return Error(reason_);
  }
  // No snapshot here ever succeeds, so no number can be a known ref; the answer ignores its value,
  // and e1 fails like e900.
  Result<ElementFacts> resolve(std::uint32_t ref) override { return Error(ref_not_on_capture(ref)); }
  Result<void> act(std::uint32_t ref, ElementActionKind) override { return Error(ref_not_on_capture(ref)); }
  Result<PointCheck> check_point(std::uint32_t ref, std::int32_t, std::int32_t) override {
    return Error(ref_not_on_capture(ref));
  }
  Result<SetValueAnswer> set_value(std::uint32_t ref, const std::string&) override {
    return Error(ref_not_on_capture(ref));
  }
  Result<std::string> select_option(std::uint32_t ref, const std::string&) override {
    return Error(ref_not_on_capture(ref));
  }
  // None rather than an error, since a missing label is an ordinary answer.
  std::optional<std::string> label(std::uint32_t) override { return std::nullopt; }

 private:
  std::string reason_;
};

}  // namespace

std::unique_ptr<ElementTree> no_element_tree(std::string reason) {
  return std::make_unique<NoElementTree>(std::move(reason));
}

}  // namespace qv::computer_use
