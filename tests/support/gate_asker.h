#pragma once
// The approval gate as a program's asker, on a test's own gate services: the cards go to the
// events the call brings (null: none is shown), as the program's gate sends them.

#include <optional>
#include <utility>

#include "app/approvals/gate.h"
#include "app/approvals/ports.h"
#include "app/settings/settings.h"

namespace qv::test {

class GateAsker final : public approvals::ApprovalAsker {
 public:
  explicit GateAsker(const approvals::GateServices& base) : base_(base) {}

  Task<approvals::GateOutcome> ask(approvals::ApprovalAction action, OrderedJson input, ipc::EventSink* events,
                                   std::optional<approvals::TurnScope> scope) const override {
    settings::Settings settings = base_.shared != nullptr ? base_.shared->settings() : settings::Settings{};
    co_return co_await ask_with(std::move(action), std::move(input), std::move(settings), events, std::move(scope));
  }

  Task<approvals::GateOutcome> ask_with(approvals::ApprovalAction action, OrderedJson input,
                                        settings::Settings settings, ipc::EventSink* events,
                                        std::optional<approvals::TurnScope> scope) const override {
    approvals::GateServices services = base_;
    services.events = events;
    co_return co_await approvals::approval_gate(services, std::move(action), std::move(input), std::move(settings),
                                                std::move(scope));
  }

 private:
  const approvals::GateServices& base_;
};

}  // namespace qv::test
