#pragma once
// The background tasks' front-end commands `background_task_cancel` and `oversight_report`,
// and the managed state they read: how the program builds the task controls for one call,
// and the sources of the report.

#include "app/background/oversight.h"
#include "app/background/task_control.h"

namespace qv::ipc {
class CommandRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::background {

struct BackgroundControls {
  // What every call's controls share, set by the program's start; until then (no queue) the
  // controls are unavailable.
  StartQueue* queue = nullptr;
  PauseRequests* pauses = nullptr;
  const TaskSteering* steering = nullptr;
  // What the oversight report reads (the background module's need); null: every source
  // counts as empty.
  const OversightSource* oversight = nullptr;

  bool ready() const { return queue != nullptr; }
  // The controls with the program's services, their events (and the next pass's) going to
  // `events`.
  TaskControlServices services(ipc::EventSink& events) const;
};

// A companion's tasks, newest first, at most 50.
Result<std::vector<BackgroundTask>> companion_background_tasks(TasksStore& tasks, std::string_view companion_id);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::background
