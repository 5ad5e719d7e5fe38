/*
 * Turns a name, a define function and an executor into a tool family, so that each shown tool
 * needs no class of its own. An offer checks the turn's surface before the define function may add
 * to the list, and a call goes straight to the executor.
 */
#include "app/chat/shown_tools.h"

namespace qv::chat {

namespace {

// A tool shown in the desktop chat and the rooms, run by its executor.
class ShownToolFamily final : public extension::ToolFamily {
 public:
  ShownToolFamily(std::string_view name, std::function<void(tools::ToolList&, const extension::ToolFamily*)> define,
                  tools::ToolExecutor run)
      : name_(name), define_(std::move(define)), run_(std::move(run)) {}

  std::string_view name() const override { return name_; }
  extension::OfferPlace place() const override { return extension::OfferPlace::shown; }

  void offer(tools::ToolList& list, const extension::TurnOffer& turn) const override {
    // On other surfaces the list stays as it was, so the model does not learn of the tool there.
    if (turn.surface != extension::TurnSurface::desktop_chat && turn.surface != extension::TurnSurface::room) return;
    // The family passes itself along, so the define function can tie its definition to the family
    // that runs it.
    define_(list, this);
  }

  Task<tools::ToolResult> execute(const tools::ToolCallInput& call) const override {
    tools::ToolResult result = co_await run_(call);
    co_return result;
  }

 private:
  // A view, not a copy: the text behind the name must outlive the family, as a string literal
  // does.
  std::string_view name_;
  std::function<void(tools::ToolList&, const extension::ToolFamily*)> define_;
  tools::ToolExecutor run_;
};

}  // namespace

std::unique_ptr<extension::ToolFamily> shown_tool_family(
    std::string_view name, std::function<void(tools::ToolList&, const extension::ToolFamily*)> define,
    tools::ToolExecutor run) {
  return std::make_unique<ShownToolFamily>(name, std::move(define), std::move(run));
}

}  // namespace qv::chat
