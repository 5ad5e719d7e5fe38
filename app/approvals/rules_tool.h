#pragma once
// The `approval_rules` tool: a companion lists and changes its own approval setup. Stricter
// changes are saved at once; wider ones (an Allow rule, removing an Ask rule, a more
// permissive policy) first pass an approval card of class security.

#include <filesystem>
#include <optional>
#include <string>

#include "app/approvals/action.h"
#include "app/approvals/gate.h"
#include "app/approvals/ports.h"
#include "app/async/runtime.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/shared_json.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::approvals {

SharedJson approval_rules_definition();

struct RulesToolContext {
  settings::Shared* shared = nullptr;
  ipc::EventSink* events = nullptr;
  std::filesystem::path log_path;
  const TimeSource* time = &system_time();
  // Asks the approval card of a widening change, for the turn of `scope`; null: no change
  // may be made.
  const ApprovalAsker* gate = nullptr;
  std::optional<TurnScope> scope;
  std::string companion_id;  // the turn's companion
};

// The tool result's compact JSON text; failures are {"error": text}.
Task<std::string> approval_rules_tool(const RulesToolContext& context, OrderedJson arguments);

}  // namespace qv::approvals
