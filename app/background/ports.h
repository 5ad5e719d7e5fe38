#pragma once
// What the background tasks take from the areas above them, one small interface per
// service. The higher module implements each and manages it; the background module points
// its slots at them once every module is installed (`Modules::need`).
//
// Thread safety: every method may be called from several threads at once (runner threads,
// the blocking pool of a command).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/background/tasks.h"
#include "app/companions/rooms.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::background {

struct CheckBackLook;
struct RunOrigin;
struct RunRequest;

// What every start pass tells the program: the events where the pass's caller gave none,
// the check-in of a task that could not start, what a task that ended unrun had kept, and
// the live limit on running tasks.
class StartHooks {
 public:
  virtual ~StartHooks() = default;
  virtual void task_changed(const BackgroundTask& task) const = 0;  // "background-task-changed"
  virtual void progress(const OrderedJson& entry) const = 0;        // "chat-progress" of a started task
  virtual void raise_failed_checkin(const BackgroundTask& task) const = 0;
  // A task that ended without a run of it ending (cancelled or abandoned while it waited,
  // never prepared, never started): what was kept in memory for its run is let go.
  virtual void ended_unrun(const BackgroundTask& task) const = 0;
  // `backgroundTasksMax` of the program's live settings.
  virtual std::uint32_t tasks_max() const = 0;
};

// The routines' record of their runs' statuses ("running", then how it ended).
class RoutineRunEnds {
 public:
  virtual ~RoutineRunEnds() = default;
  virtual void finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                                  const std::optional<std::string>& detail) const = 0;
};

// What the chat path does at the end of a task's run: the text that waited for its next step
// goes, the steps its turn took are read, its outcome is posted into the conversation that
// asked, and the windows hear that conversation changed.
class RunConversation {
 public:
  virtual ~RunConversation() = default;
  // The text waiting under "task:{id}".
  virtual void drop_waiting_text(const std::string& key) const = 0;
  // The activity records of the steps the task's turn took, read once the turn has ended.
  virtual std::vector<OrderedJson> worker_steps(const BackgroundTask& task) const = 0;
  // The outcome text (the final copy carries the status), with the steps the run took, into
  // the conversation that scheduled the task.
  virtual void deliver(const BackgroundTask& final_copy, const std::string& text,
                       const std::vector<OrderedJson>& worker_steps) const = 0;
  // The answer of a companion another one wrote to (the task ran in their peer thread): back
  // to the one that wrote, while its message waits for it; otherwise nothing is delivered.
  virtual void deliver_peer_answer(const BackgroundTask& final_copy, const std::string& text) const = 0;
  // Tells the windows the parent conversation changed.
  virtual void notify_conversation(const BackgroundTask& task) const = 0;
};

// Where the report of work a room, group or channel handed over goes back.
class OriginReports {
 public:
  virtual ~OriginReports() = default;
  // The task's final copy, the report text (never empty) and the steps the run took.
  virtual void report(const RunOrigin& origin, const BackgroundTask& final_copy, const std::string& report,
                      const std::vector<OrderedJson>& worker_steps) const = 0;
};

// What steering a task takes from the chat path.
class TaskSteering {
 public:
  virtual ~TaskSteering() = default;
  // The text a running task takes in at its next step, under the key "task:{id}".
  virtual void put_waiting_text(std::string key, std::string text, std::uint64_t now_ms) const = 0;
  // The prepared run of a task to start again, or why it cannot be prepared.
  virtual Result<RunRequest> prepare_run(const BackgroundTask& task) const = 0;
  // After a stop by the user: the conversation's goal pauses once no work of it is alive;
  // its change goes to `events` (none: untold).
  virtual void pause_goal(ipc::EventSink* events, const BackgroundTask& stopped) const = 0;
  // Stops the coding processes the task's turn started.
  virtual void stop_processes(const BackgroundTask& task) const = 0;
  // Every companion paused from the interface.
  virtual bool paused_all() const = 0;
};

// What the watchdog reads of a running task's thread.
class ThreadActivity {
 public:
  virtual ~ThreadActivity() = default;
  // The number of messages a provider request would carry for the thread.
  virtual std::size_t message_count(const std::string& child_key) const = 0;
};

// A run the autonomy limit holds, as the oversight report lists it.
struct HeldRunSeen {
  std::string kind;
  std::string label;
  std::int64_t at = 0;
};

// Where the oversight report reads; a source that fails counts as empty.
class OversightSource {
 public:
  virtual ~OversightSource() = default;
  virtual Result<std::vector<companions::Room>> rooms() const = 0;
  virtual Result<std::vector<companions::RoomMessage>> room_messages(const std::string& room_id) const = 0;
  virtual Result<std::vector<companions::CompanionGroup>> groups() const = 0;
  virtual Result<std::vector<companions::GroupMessage>> group_messages(const std::string& group_id,
                                                                       std::size_t limit) const = 0;
  virtual Result<std::vector<std::string>> companion_ids() const = 0;
  // A companion's newest tasks, at most 50.
  virtual Result<std::vector<BackgroundTask>> companion_tasks(const std::string& companion_id) const = 0;
  virtual std::vector<HeldRunSeen> held_runs() const = 0;
};

// The check-back a look belongs to, as the runner sees it.
struct CheckBackWatch {
  std::string id;
  std::string companion_id;
  std::string state;
};

// What the runner reads and writes of the check-backs: a look's verdict is recorded with its
// check-back, and a task's end wakes the check-backs waiting on it.
class CheckBackLooks {
 public:
  virtual ~CheckBackLooks() = default;
  virtual Result<std::optional<CheckBackWatch>> load(std::string_view id) const = 0;
  // Cancels the check-back and announces the change.
  virtual void cancel(const CheckBackWatch& watch, std::int64_t now_ms) const = 0;
  virtual void finish(const CheckBackWatch& watch, const CheckBackLook& look, std::int64_t now_ms) const = 0;
  // A task delivered into its conversation ended.
  virtual void task_ended(const BackgroundTask& final_copy) const = 0;
};

}  // namespace qv::background
