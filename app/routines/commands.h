#pragma once
// The routines' front-end commands: `routine_list` (one companion's routines),
// `routine_calendar` (past runs from the history and planned runs from the schedules within
// a window of at most 45 days) and `routine_set_enabled` (pause or resume one routine).
// Each opens its own connection to routines.db within the call, through the program's
// `RoutinesStore`.

#include <cstdint>
#include <string_view>

#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::routines {

class RoutinesStore;

inline constexpr std::int64_t kCalendarWindowMaxMs = 3'888'000'000;

// The calendar rows of [from, to): history rows and planned runs, sorted by time with history
// first at equal times, at most 1,500; `now_ms` keeps planned runs out of the past.
Result<OrderedJson> routine_calendar_rows(const RoutinesStore& store, std::int64_t from, std::int64_t to,
                                          std::int64_t now_ms);

void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::routines
