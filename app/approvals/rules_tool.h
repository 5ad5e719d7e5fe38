#pragma once
// The `approval_rules` tool: a companion lists and changes its own approval setup. Stricter
// changes are saved at once; wider ones (an Allow rule, removing an Ask rule, a more
// permissive policy) first pass an approval card of class security.

#include <filesystem>
#include <functional>
#include <string>

#include "app/approvals/action.h"
#include "app/approvals/gate.h"
#include "app/async/runtime.h"
#include "app/core/clock.h"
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
  Clock clock;
  // The approval card of a widening change.
  std::function<Task<GateOutcome>(ApprovalAction action, OrderedJson input)> gate;
  std::string companion_id;  // the turn's companion
  bool outside_sender = false;  // the turn answers a message from a channel
};

// The tool result's compact JSON text; failures are {"error": text}.
Task<std::string> approval_rules_tool(const RulesToolContext& context, OrderedJson arguments);

}  // namespace qv::approvals
