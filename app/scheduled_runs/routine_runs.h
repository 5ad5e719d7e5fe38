#pragma once
// Routine runs in the running program: each run a background task of its companion under the
// companion's conversation, the routine bookkeeping of the runner when a task ends, and the
// scheduler thread with its webhook listener.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/background/ports.h"
#include "app/checkbacks/pass.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/core/sqlite.h"
#include "app/scheduled_runs/side_task.h"

namespace qv::background {
class StartQueue;
}
namespace qv::routines {
class LiveRuns;
class PassRequests;
class RoutinesStore;
struct RunServices;
}  // namespace qv::routines
namespace qv::connector_calls {
struct ConnectorCallServices;
}

namespace qv::scheduled_runs {

// The routine bookkeeping of the start passes and the runner: a routine's run status kept
// with the routine. Managed from the install; until `start_routines` gives it the run
// services, nothing is kept.
class RoutineRunRecord final : public background::RoutineRunEnds {
 public:
  void start(const routines::RunServices& runs);
  void finish_routine_run(const std::optional<std::string>& routine, std::string_view status,
                          const std::optional<std::string>& detail) const override;

 private:
  mutable qv::Mutex mu_;
  std::shared_ptr<const routines::RunServices> runs_ GUARDED_BY(mu_);
};

struct RoutinePieces {
  SideTasks side;
  std::shared_ptr<const routines::RoutinesStore> store;
  routines::LiveRuns* live = nullptr;
  routines::PassRequests* requests = nullptr;
  background::StartQueue* queue = nullptr;
  RoutineRunRecord* run_ends = nullptr;
  const connector_calls::ConnectorCallServices* calls = nullptr;
  // The check-backs' pass, run at the end of every scheduler pass.
  checkbacks::PassServices check_backs;
};

// Sets the run services in `live` and in `run_ends`, then
// starts the scheduler; the returned object stops it and its listener when it goes.
std::shared_ptr<void> start_routines(RoutinePieces pieces);

}  // namespace qv::scheduled_runs
