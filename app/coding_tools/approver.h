#pragma once
// The approval step every coding tool goes through: the card shows the detail the tool built,
// and a teammate's request is decided as under the "ask" policy.

#include <optional>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/tools/dispatch.h"

namespace qv::coding_tools {

struct CodingServices;

struct Approver {
  const tools::ApprovalAsker* approvals = nullptr;  // null: every approval is refused
  const tools::ToolCallInput* call = nullptr;
  bool teammate = false;

  // None when allowed, else the refusal sentence. `detail_text` replaces the card's body.
  Task<std::optional<std::string>> operator()(std::string kind, OrderedJson detail,
                                              std::optional<std::string> detail_text = std::nullopt) const {
    if (approvals == nullptr) co_return std::string(tools::kApprovalUnavailable);
    tools::ToolCallInput shown = *call;
    shown.arguments = detail;
    tools::ApprovalAsk ask{std::move(kind), std::move(detail), &shown, std::nullopt, false, std::move(detail_text)};
    ask.teammate = teammate;
    auto answer = co_await approvals->ask(ask);
    co_return answer;
  }
};

}  // namespace qv::coding_tools
