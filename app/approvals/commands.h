#pragma once
// The approvals' front-end commands: the island's answers to waiting cards and hook requests
// (`approval_ack`, `approval_decline`, `approval_answer`, `approval_decision`,
// `approval_pending`), the pause of every companion (`set_paused_all`), the windows' log lines
// (`log_line`) and the Control section (`control_modes`, `set_control_modes`).

#include <optional>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::approvals {

class Pending;

// The pause of every companion as the program wires it. Managed by the module that owns the
// pause; without one the pause cannot change.
struct PauseSwitch {
  virtual ~PauseSwitch() = default;
  // The new state, or the sentence of a failed settings write.
  virtual Result<bool> set(bool paused, ipc::EventSink& events) = 0;
};

// Answers a waiting question request with offered labels: {"answers": ...} reaches its
// asker and the request ends. Fails with a sentence, changing nothing, when no request has
// the id, the request is not a question, or an answer is not one of the offered labels.
Result<void> answer_hook_questions(Pending& pending, ipc::EventSink& events, const std::string& id,
                                   const Json& answers);

// Decides a waiting request: "allow", "always" (only where it may be remembered, else
// "allow"), anything else "deny", with the cleaned reason for a denial. Question requests
// and unknown ids are left alone.
void resolve_remote_approval(Pending& pending, ipc::EventSink& events, const std::string& id,
                             std::string_view decision, const std::optional<std::string>& reason);

// Lets a request go without a decision; an approval card ends as a denial.
void release_hook_request(Pending& pending, ipc::EventSink& events, const std::string& id);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::approvals
