#pragma once
// The small process-wide registries that the task controls, the runner and the watchdog
// share: why a run flag was set (a pause request, a watchdog stop), what the watchdog last
// saw of each running task, where a run's report goes back to, and which stored answer the
// work a turn handed off belongs to. The program keeps one `BackgroundRegistries` as
// managed state.
//
// Thread safety: every member may be called from any thread; each registry has its own
// lock, held only for one lookup or change, never together with another.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/background/run_origins.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::tools {
class ComputerClaims;
}

namespace qv::background {

struct BackgroundTask;
class CheckBackLooks;
class OriginReports;
class TasksStore;

class TaskIdSet {
 public:
  void add(const std::string& id);
  // True when the id was there.
  bool remove(std::string_view id);
  bool contains(std::string_view id) const;

 private:
  mutable qv::Mutex mutex_;
  std::set<std::string, std::less<>> ids_ GUARDED_BY(mutex_);
};

// The ids of running tasks whose stop is a pause, not a cancellation.
using PauseRequests = TaskIdSet;

// Per running task: the message count last seen and when that count was first seen.
class WatchdogSeen {
 public:
  struct Seen {
    std::size_t messages = 0;
    std::int64_t since_ms = 0;
  };
  // Keeps (messages, now) unless the same count is already kept; returns what is kept.
  Seen observe(const std::string& id, std::size_t messages, std::int64_t now_ms);
  void remove(std::string_view id);
  void clear();
  std::optional<Seen> find(std::string_view id) const;

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, Seen, std::less<>> seen_ GUARDED_BY(mutex_);
};

// Task id -> origin, from the handing turn until the runner takes it at the end.
class RunOrigins {
 public:
  void put(const std::string& task_id, RunOrigin origin);
  std::optional<RunOrigin> take(std::string_view task_id);
  std::optional<RunOrigin> find(std::string_view task_id) const;
  // Every task id with its origin, by task id.
  std::vector<std::pair<std::string, RunOrigin>> entries() const;

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, RunOrigin, std::less<>> origins_ GUARDED_BY(mutex_);
};

// Background work a turn handed off, by the task's id: the thread key of the handing turn,
// whether the work is to be tied to that turn's stored answer, and the answer's id once it
// is tied.
struct HandoffRun {
  std::string parent_key;
  bool ties_to_answer = false;
  std::optional<std::string> message_id;
  bool operator==(const HandoffRun&) const = default;
};

class HandoffRuns {
 public:
  // A record already kept for the task is replaced.
  void put(const std::string& task_id, HandoffRun run);
  // Every record of the turn that is to be tied and holds no message yet takes the answer's
  // id; the ids of the tasks tied.
  std::vector<std::string> tie_answer(std::string_view parent_key, const std::string& message_id);
  // The turn ended without storing an answer: its records still to be tied never will be.
  void settle(std::string_view parent_key);
  std::optional<HandoffRun> find(std::string_view task_id) const;
  void remove(std::string_view task_id);

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, HandoffRun, std::less<>> runs_ GUARDED_BY(mutex_);
};

struct BackgroundRegistries {
  PauseRequests pauses;
  TaskIdSet stalled;  // the tasks the watchdog stopped
  WatchdogSeen seen;
  RunOriginRegistry turn_origins;  // side tasks' origins by child thread key
  RunOriginRegistry room_turns;    // running room and group turns' origins by their thread key
  RunOrigins origins;              // running background tasks' origins by task id
  HandoffRuns handoffs;            // work turns handed off, until its run has ended
  // The companions' computers held by running tasks (the tools' own, pointed at by the
  // background module); null: a run's holds are left to whoever keeps them.
  tools::ComputerClaims* computer_claims = nullptr;
  // The check-backs' record of a look and their wakes (the background module's need); null:
  // a look goes unrecorded and no check-back wakes.
  const CheckBackLooks* check_back_looks = nullptr;
  // Where a report goes back to the room, group or channel that handed the work over (the
  // background module's need); null: the report is dropped.
  const OriginReports* origin_reports = nullptr;
};

// The report of the task just written goes back to `origin`: kept under its child key until
// it runs, and with its row, so a run of it after a restart reports there too (a row that
// cannot keep it is logged).
void keep_run_origin(BackgroundRegistries& registries, TasksStore& tasks, std::string_view task_id,
                     std::string_view child_key, RunOrigin origin);
// As the task's run starts, the origin left under its child key follows its id; a run that
// finds none there or under its id (resumed after a restart, retried) takes the one its row
// keeps.
void follow_run_origin(BackgroundRegistries& registries, TasksStore& tasks, const BackgroundTask& running);

}  // namespace qv::background
