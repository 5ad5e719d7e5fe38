#pragma once
// The background tasks in the running program: the shared registries and the controls'
// services, the runs prepared for restarted and recovered tasks, the default events of
// every start pass, and the watchdog on the async runtime.

#include "app/core/result.h"
#include "app/program/app_handle.h"
#include "app/shell/workers/task_recovery.h"

namespace qv::chat {
class ChatApp;
}

namespace qv::program {

// The chat path of the running program, once its parts are managed; null before.
chat::ChatApp* chat_app_of(const AppHandle& app);

// Before the tools: the registries the task control tool shares with the runner.
Result<void> manage_background_registries(ipc::StateRegistry& state);

// At setup, once the chat path can be built: the controls, the start passes' events and the
// run preparation of recovered tasks (added to `recovery`).
void wire_background_tasks(const AppHandle& app, shell::workers::RecoveryServices& recovery);

// The watchdog, checking every minute until the runtime shuts down.
void start_background_watchdog(const AppHandle& app);

}  // namespace qv::program
