#pragma once
// Check-backs in the running program: the look of a due watch as a background task of its
// companion, the end of a watch in its conversation (and its check-in), the runner's record
// of each look, the wakes of watches waiting on a task that ended, and the cancels of the
// watches of a deleted conversation or companion.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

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
namespace qv::routines {
class RoutinesStore;
}

namespace qv::scheduled_runs {

struct CheckBackPieces {
  SideTasks side;
  const routines::RoutinesStore* store = nullptr;
  const checkins::CheckinsStore* checkins = nullptr;  // null: the ends raise no check-in
  const companions::CompanionsStore* companions = nullptr;
  const connector_calls::ConnectorCallServices* calls = nullptr;
  std::function<void()> request_pass;  // asks the scheduler for a pass at once
};

// Gives the chat path the runner's services of looks and returns the pass the routine
// scheduler runs last.
std::function<void(Db&, std::int64_t now_ms)> start_check_backs(const CheckBackPieces& pieces);

// Cancels the watches of one conversation, or of every conversation of the companion; false
// (and a log line) when they could not be, since they would go on waiting for what was deleted.
bool cancel_check_backs(const routines::RoutinesStore& store, std::string_view companion_id,
                        std::optional<std::string_view> conversation_id);

}  // namespace qv::scheduled_runs
