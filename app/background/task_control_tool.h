#pragma once
// The `task_control` tool as a family: a companion sees and steers the background tasks of
// its conversation. Offered at the notes place where the companion's lasting work is (never
// a private turn, a channel's or a room's), after `remember`.
//
// The start queue, the program's controls and the steering are set up after the tools, so the
// family looks them up when a call comes; before the queue exists a call is refused.
//
// Thread safety: the services must be safe to call from several turns at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/background/commands.h"
#include "app/background/task_control.h"
#include "app/core/log.h"
#include "app/core/shared_json.h"
#include "app/extension/tools.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::ipc {
class EventSink;
class StateRegistry;
}  // namespace qv::ipc

namespace qv::background {

SharedJson task_control_definition();

struct TaskControlTool {
  // Where a call finds the start queue, the program's controls (once set up) and the
  // steering; null: every call is refused.
  ipc::StateRegistry* state = nullptr;
  std::shared_ptr<PauseRequests> pauses;  // the runner's pause requests
  const LogSink* log = &app_log();
  AsyncRuntime* runtime = nullptr;  // the task store is read on its blocking pool; null: in place
};

std::unique_ptr<extension::ToolFamily> task_control_tool_family(TaskControlTool services);

}  // namespace qv::background
