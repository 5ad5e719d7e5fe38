#pragma once
// The `approval_rules` tool as a family, the last of the common core in every turn. The
// rules and their changes belong to the approvals; the family runs each call with the
// context the program gives for it (the gate of a widening change, the turn's companion).
//
// Thread safety: `context_for` must be safe to call from several turns at once.

#include <functional>
#include <memory>

#include "app/approvals/rules_tool.h"
#include "app/extension/tools.h"
#include "app/tools/dispatch.h"

namespace qv::tools {

using RulesContextFor = std::function<approvals::RulesToolContext(const ToolCallInput& call)>;

std::unique_ptr<extension::ToolFamily> approval_rules_tool_family(RulesContextFor context_for);

}  // namespace qv::tools
