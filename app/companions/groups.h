#pragma once
// The companion-group tables of `companions.db`: groups, their members, the runs (one per
// question put to a group) and every group message. The opener of `companions.db` creates
// them on every open; the group conversation writes the rows.
//
// Thread safety: takes a connection the caller uses from one thread.

#include <string_view>

#include "app/core/result.h"
#include "app/core/sqlite.h"

namespace qv::companions {

// The closing notice a run cut off by the last exit receives.
inline constexpr std::string_view kGroupRestartNotice = "The group discussion stopped when Quonvelli restarted.";

// Creates the four group tables and their three indexes when missing; no migration step.
Result<void> companion_groups_schema(Db& db);
// Creates the five room tables and their three indexes when missing, then adds the message
// columns `activity` and `media` where an older file lacks them.
Result<void> rooms_schema(Db& db);

}  // namespace qv::companions
