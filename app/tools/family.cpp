#include "app/tools/family.h"

namespace qv::tools {
namespace {

class FunctionFamily final : public extension::ToolFamily {
 public:
  FunctionFamily(std::string_view name, extension::OfferPlace place, FamilyOffer offer, ToolExecutor run,
                 FamilyStep step)
      : name_(name), place_(place), offer_(std::move(offer)), run_(std::move(run)), step_(std::move(step)) {}

  std::string_view name() const override { return name_; }
  extension::OfferPlace place() const override { return place_; }
  void offer(ToolList& list, const extension::TurnOffer& turn) const override { offer_(list, turn, this); }
  Task<ToolResult> execute(const ToolCallInput& call) const override {
    ToolResult result = co_await run_(call);
    co_return result;
  }
  std::optional<extension::StepShown> step_shown(std::string_view tool, std::string_view result) const override {
    if (!step_) return std::nullopt;
    return step_(tool, result);
  }

 private:
  std::string_view name_;
  extension::OfferPlace place_;
  FamilyOffer offer_;
  ToolExecutor run_;
  FamilyStep step_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> tool_family(std::string_view name, extension::OfferPlace place,
                                                   FamilyOffer offer, ToolExecutor run, FamilyStep step) {
  return std::make_unique<FunctionFamily>(name, place, std::move(offer), std::move(run), std::move(step));
}

}  // namespace qv::tools
