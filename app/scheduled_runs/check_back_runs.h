#pragma once
// Check-backs in the running program: the look of a due watch as a background task of its
// companion, the end of a watch in its conversation (and its check-in), the runner's record
// of each look, the wakes of watches waiting on a task that ended, and the cancels of the
// watches of a deleted conversation or companion.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "app/background/check_back_look.h"
#include "app/checkbacks/looks.h"
#include "app/checkbacks/pass.h"
#include "app/core/mutex.h"
#include "app/core/sqlite.h"
#include "app/scheduled_runs/side_task.h"

namespace qv::checkins {
class CheckinsStore;
}
namespace qv::companions {
class CompanionsStore;
}
namespace qv::connector_calls {
struct ConnectorCallServices;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::routines {
class PassRequester;
class RoutinesStore;
}
namespace qv::settings {
class Shared;
}

namespace qv::scheduled_runs {

struct CheckBackPieces {
  SideTasks side;
  const routines::RoutinesStore* store = nullptr;
  const checkins::CheckinsStore* checkins = nullptr;  // null: the ends raise no check-in
  const companions::CompanionsStore* companions = nullptr;
  const connector_calls::ConnectorCallServices* calls = nullptr;
  routines::PassRequester* passes = nullptr;  // asks the scheduler for a pass at once
};

// The runner's record of each look and the wakes of the watches waiting on a task that
// ended. Managed from the install; until the start gives it the windows' events and the
// ends, a look goes unrecorded and nothing wakes.
class CheckBackLookRecord final : public background::CheckBackLooks {
 public:
  CheckBackLookRecord(const routines::RoutinesStore& store, const settings::Shared& shared,
                      routines::PassRequester& passes);
  void start(ipc::EventSink* events, checkbacks::EndServices ends);

  Result<std::optional<background::CheckBackWatch>> load(std::string_view id) const override;
  void cancel(const background::CheckBackWatch& watch, std::int64_t now_ms) const override;
  void finish(const background::CheckBackWatch& watch, const background::CheckBackLook& look,
              std::int64_t now_ms) const override;
  void task_ended(const background::BackgroundTask& final_copy) const override;

 private:
  struct Started {
    ipc::EventSink* events;
    checkbacks::EndServices ends;
  };
  std::shared_ptr<const Started> started() const;

  const routines::RoutinesStore* store_;
  const settings::Shared* shared_;
  routines::PassRequester* const passes_;
  mutable qv::Mutex mu_;
  std::shared_ptr<const Started> started_ GUARDED_BY(mu_);
};

// Starts `looks` and returns the pass the routine scheduler runs last.
checkbacks::PassServices start_check_backs(const CheckBackPieces& pieces,
                                                                CheckBackLookRecord& looks);

// Cancels the watches of one conversation, or of every conversation of the companion; false
// (and a log line) when they could not be, since they would go on waiting for what was deleted.
bool cancel_check_backs(const routines::RoutinesStore& store, std::string_view companion_id,
                        std::optional<std::string_view> conversation_id);

}  // namespace qv::scheduled_runs
