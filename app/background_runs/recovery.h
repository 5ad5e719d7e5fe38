#pragma once
// The recovery at start of the background tasks an earlier run left: how a closed task's
// note reaches its conversation, its check-in, and how a restarted task's run is prepared
// again through the chat path.

#include <functional>
#include <string_view>

#include "app/extension/modules.h"
#include "app/shell/workers/task_recovery.h"

namespace qv::background {
struct BackgroundTask;
}
namespace qv::chat {
class ChatApp;
}

namespace qv::background_runs {

// The check-in of a task that ended with a status; empty without the check-in services, the
// live settings or the chat in `state`.
std::function<void(const background::BackgroundTask&, std::string_view status)> task_checkin_raiser(
    ipc::StateRegistry& state);

// The recovery's services: the change event to every window (with an event sink) and, with
// the chat and the companions store in `program.state`, each note posted into its task's
// conversation followed by "chat-conversations-changed" and "chat-history-changed", and the
// interrupted task's check-in.
shell::workers::RecoveryServices recovery_services(const extension::StartContext& program);

}  // namespace qv::background_runs
