#include "app/tools/family.h"

namespace qv::tools {
namespace {

class FunctionFamily final : public extension::ToolFamily {
 public:
  FunctionFamily(std::string_view name, extension::OfferPlace place, FamilyOffer offer, ToolExecutor run)
      : name_(name), place_(place), offer_(std::move(offer)), run_(std::move(run)) {}

  std::string_view name() const override { return name_; }
  extension::OfferPlace place() const override { return place_; }
  void offer(ToolList& list, const extension::TurnOffer& turn) const override { offer_(list, turn, this); }
  Task<ToolResult> execute(const ToolCallInput& call) const override {
    ToolResult result = co_await run_(call);
    co_return result;
  }

 private:
  std::string_view name_;
  extension::OfferPlace place_;
  FamilyOffer offer_;
  ToolExecutor run_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> tool_family(std::string_view name, extension::OfferPlace place,
                                                   FamilyOffer offer, ToolExecutor run) {
  return std::make_unique<FunctionFamily>(name, place, std::move(offer), std::move(run));
}

}  // namespace qv::tools
