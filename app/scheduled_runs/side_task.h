#pragma once
// A routine run or a check-back look as a queued background task of its companion: the
// companion's turn prepared first (engine, key, persona with memory), then the task's row,
// then the start pass.

#include <string>
#include <string_view>

#include "app/chat/delegate.h"
#include "app/core/result.h"

namespace qv::approvals {
struct ControlState;
}
namespace qv::background {
struct BackgroundTask;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::settings {
struct Settings;
}
namespace qv::chat {
class ChatApp;
}

namespace qv::scheduled_runs {

// What a side task runs with: the chat path and the windows, alive until exit; the autonomy
// limit when the program keeps one.
struct SideTasks {
  chat::ChatApp* chat_app = nullptr;
  ipc::EventSink* events = nullptr;
  approvals::ControlState* control = nullptr;
};

// Refused while background tasks cannot start here or everything is paused, then the autonomy
// limit's claim of `kind` and `label`; the settings the task starts with.
Result<settings::Settings> claim_side_task(const SideTasks& side, std::string_view kind, std::string_view label);

// The companion's engine, with its key checked, and `system_note`; the run reads the persona
// and what the companion remembers for the task's prompt when it starts.
Result<chat::PreparedSideTurn> prepare_side_turn(chat::ChatApp& chat_app, const settings::Settings& settings,
                                                 std::string_view companion_id, std::string_view system_note);

// Queues `task` with its prepared run in place before the row can be seen, tells the windows
// and runs a start pass; the task id. `outside_content`: the task's run reads outside content
// from its first round (a look at a watch's sources).
Result<std::string> queue_side_task(const SideTasks& side, background::BackgroundTask task,
                                    chat::PreparedSideTurn prepared, bool outside_content);

}  // namespace qv::scheduled_runs
