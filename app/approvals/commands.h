#pragma once
// The approvals' front-end commands: the island's answers to waiting cards and hook requests
// (`approval_ack`, `approval_decline`, `approval_decision`, `approval_pending`) and the Control
// section (`control_modes`, `set_control_modes`).

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::approvals {

class Pending;

// Decides a waiting request: "allow", "always" (only where it may be remembered, else
// "allow"), anything else "deny", with the cleaned reason for a denial. Question requests
// and unknown ids are left alone.
void resolve_remote_approval(Pending& pending, ipc::EventSink& events, const std::string& id,
                             std::string_view decision, const std::optional<std::string>& reason);

// Lets a request go without a decision; an approval card ends as a denial.
void release_hook_request(Pending& pending, ipc::EventSink& events, const std::string& id);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::approvals
