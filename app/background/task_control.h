#pragma once
// Steering background tasks: pause, cancel, resume, redirect and restart, and the
// `task_control` tool a companion uses on the tasks of its conversation. Every status
// change happens under the start queue's task control lock, so a control never meets a
// task half started by a pass or half changed by another control.
//
// Thread safety: every function may be called from any thread. Events, the waiting text
// and the next start pass happen after the control lock is released.

#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "app/async/time_source.h"
#include "app/background/ports.h"
#include "app/background/registries.h"
#include "app/background/start_queue.h"
#include "app/background/tasks.h"
#include "app/core/json.h"
#include "app/core/log.h"
#include "app/core/result.h"
#include "app/core/thread_annotations.h"

namespace qv::background {

inline constexpr std::size_t kTaskPromptMaxChars = 16'000;


// One call's controls: the program's steering, and where this call's events go.
struct TaskControlServices {
  StartQueue* queue = nullptr;   // required
  PauseRequests* pauses = nullptr;  // required
  // None: no waiting text, no restart ("Background tasks cannot run in this version of
  // Quonvelli."), no goal pause and no process stop.
  const TaskSteering* steering = nullptr;
  // Where this call's changes are told: "background-task-changed", the "chat-progress" of a
  // task cancelled before it ran, and a goal's pause; null: untold.
  ipc::EventSink* events = nullptr;
  StartServices start;           // for the next start pass
  const LogSink* log = &app_log();
  const TimeSource* time = &system_time();
};

Result<BackgroundTask> pause_background_task(const TaskControlServices& s, std::string_view id);
Result<BackgroundTask> cancel_background_task(const TaskControlServices& s, std::string_view id);
// Stops this process's run of a task whatever its stored record holds (one that no longer
// reads, or is gone, still runs until told); false when no run of it is here.
bool stop_task_run(const TaskControlServices& s, std::string_view id);
Result<BackgroundTask> resume_background_task(const TaskControlServices& s, std::string_view id);
Result<BackgroundTask> redirect_background_task(const TaskControlServices& s, std::string_view id,
                                                std::string_view message);
Result<BackgroundTask> restart_background_task(const TaskControlServices& s, std::string_view id,
                                               std::string_view prompt);

// A deleted companion's tasks go with it: under the control lock each one's prepared run is
// dropped, a running one is told to stop, and the rows are deleted; then it waits up to
// `limit` for the stopped runs to end, so none of them writes after the caller's next step
// (the companion's chats go next). Failures are logged, never answered.
void remove_companion_tasks(StartQueue& queue, std::string_view companion_id, std::chrono::milliseconds limit);

// The conversation's tasks that no routine started, oldest first.
Result<std::vector<BackgroundTask>> conversation_background_tasks(TasksStore& tasks, std::string_view conversation_id);

// {"id", "title", "status", "agent"}.
OrderedJson task_summary_json(const BackgroundTask& task);

// The tool's answer as compact JSON text.
std::string run_task_control(const TaskControlServices& s, std::string_view conversation_id,
                             const OrderedJson& arguments);

}  // namespace qv::background
