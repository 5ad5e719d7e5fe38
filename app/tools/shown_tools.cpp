/*
 * Wraps a definition callback and an executor in one family object. An offer that passes the
 * surface check hands the callback the turn's list and the family itself, so that the entries it
 * adds lead their later calls back to this family's executor.
 */
#include "app/tools/shown_tools.h"

namespace qv::tools {

namespace {

// A tool shown in the desktop chat and the rooms, run by its executor.
class ShownToolFamily final : public extension::ToolFamily {
 public:
  ShownToolFamily(std::string_view name, std::function<void(ToolList&, const extension::ToolFamily*)> define,
                  ToolExecutor run)
      : name_(name), define_(std::move(define)), run_(std::move(run)) {}

  std::string_view name() const override { return name_; }
  extension::OfferPlace place() const override { return extension::OfferPlace::shown; }

  void offer(ToolList& list, const extension::TurnOffer& turn) const override {
    if (turn.surface != extension::TurnSurface::desktop_chat && turn.surface != extension::TurnSurface::room) return;
    // List entries keep this pointer without owning it, so the family must outlive the lists it
    // was offered to.
    define_(list, this);
  }

  Task<ToolResult> execute(const ToolCallInput& call) const override {
    ToolResult result = co_await run_(call);
    co_return result;
  }

 private:
  std::string_view name_;
  std::function<void(ToolList&, const extension::ToolFamily*)> define_;
  ToolExecutor run_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> shown_tool_family(
    std::string_view name, std::function<void(ToolList&, const extension::ToolFamily*)> define,
    ToolExecutor run) {
  return std::make_unique<ShownToolFamily>(name, std::move(define), std::move(run));
}

}  // namespace qv::tools
