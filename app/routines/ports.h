#pragma once
// What the routines take from the program above them, one small interface per service:
// how a run becomes a background task of its companion, what the scheduler asks around
// each pass, the checks and the manual run of a change, and the ask for a pass at once. The
// scheduled runs implement them and hand them to the services they build.
//
// Thread safety: every method may be called from the scheduler thread and from a command
// at once.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::routines {

struct Routine;
struct TriggerRequest;

class RoutineTasks {
 public:
  virtual ~RoutineTasks() = default;
  // Writes the routine's background task and queues it (paused test, autonomy claim,
  // companion, engine, key, thread, prepared run, start pass); the task id or the sentence.
  virtual Result<std::string> start_task(const Routine& routine) const = 0;
  // A run the person asked for restarts the count of runs companions start on their own.
  virtual void reset_autonomy() const = 0;
  // The task's thread read outside content (a trigger's payload).
  virtual void mark_outside_content(std::string_view task_id) const = 0;
};

class SchedulerHost {
 public:
  virtual ~SchedulerHost() = default;
  // Every companion paused from the interface: the pass does nothing, check-backs included.
  virtual bool paused_all() const = 0;
  // The `routineQuiet` text.
  virtual std::string routine_quiet() const = 0;
  // Starts the webhook listener when it does not run yet; the pass has found a webhook trigger.
  virtual void start_webhook_listener() const = 0;
  // The last step of a pass that runs, on the pass's connection and with its time.
  virtual void check_backs(Db& db, std::int64_t now_ms) const = 0;
};

// The checks a change of a routine asks and the run a person or a companion starts at once.
class RoutineHost {
 public:
  virtual ~RoutineHost() = default;
  // The companion exists and can be read.
  virtual Result<void> check_companion(std::string_view companion_id) const = 0;
  // Whether a poll trigger may use its connector operation.
  virtual Result<void> check_poll_operation(std::string_view companion_id, const TriggerRequest& trigger) const = 0;
  // Starts a run of the routine at once (see runs.h); the routine as changed.
  virtual Result<Routine> run_now(std::string_view id) const = 0;
};

// One read operation of a connected app for a companion, which a poll trigger runs.
class ConnectorReads {
 public:
  virtual ~ConnectorReads() = default;
  // The answer, or the error text.
  virtual Result<OrderedJson> poll(std::string_view companion_id, std::string_view connector,
                                   std::string_view operation, const OrderedJson& input) const = 0;
};

// Where new work asks the scheduler for a pass without waiting for the next one; the
// scheduler's `PassRequests` serves it.
class PassRequester {
 public:
  virtual ~PassRequester() = default;
  virtual void request() = 0;
};

}  // namespace qv::routines
