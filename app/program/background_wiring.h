#pragma once
// The background tasks in the running program: the shared registries and the controls'
// services, the runs prepared for restarted and recovered tasks, the default events of
// every start pass, and the watchdog on the async runtime.

#include "app/core/result.h"
#include "app/program/app_handle.h"
#include "app/shell/workers/task_recovery.h"

#include <string>
#include <string_view>
#include <vector>

#include "app/background/run_origins.h"
#include "app/core/json.h"

namespace qv::chat {
class ChatApp;
struct PreparedSideTurn;
}
namespace qv::background {
struct BackgroundTask;
}
namespace qv::settings {
struct Settings;
}

namespace qv::program {

// The chat path of the running program, once its parts are managed; null before.
chat::ChatApp* chat_app_of(const AppHandle& app);

// A companion's side task prepared before its row can be seen: the companion's engine, with
// its key checked, its persona with memory for `prompt`, and `system_note`.
Result<chat::PreparedSideTurn> prepare_side_turn(chat::ChatApp& chat_app, const settings::Settings& settings,
                                                 std::string_view companion_id, std::string_view prompt,
                                                 std::string_view system_note);

// Before the tools: the registries the task control tool shares with the runner.
Result<void> manage_background_registries(ipc::StateRegistry& state);

// At setup, once the chat path can be built: the controls, the start passes' events and the
// run preparation of recovered tasks (added to `recovery`).
void wire_background_tasks(const AppHandle& app, shell::workers::RecoveryServices& recovery);

// A background report back where the handing turn came from: a channel's chat gets it on the
// runtime; a group gets the member's message (replying to the answer the work was tied to)
// and "companion-group-turn"; a room gets the member's message with the run's steps,
// "room-turn" and "room-changed". A place that is gone only logs.
void deliver_origin_report(const AppHandle& app, const background::RunOrigin& origin,
                           const background::BackgroundTask& task, const std::string& report,
                           const std::vector<OrderedJson>& steps);

// The watchdog, checking every minute until the runtime shuts down.
void start_background_watchdog(const AppHandle& app);

}  // namespace qv::program
