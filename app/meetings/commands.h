#pragma once
// The meetings area's front-end commands: `save_meeting_draft`.

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/ipc/commands.h"

namespace qv::meetings {

void register_commands(ipc::CommandRegistry& registry);

// Island only: reads the snapshot, then saves its draft on the blocking pool.
Task<Result<OrderedJson>> save_meeting_draft(const ipc::Caller& caller, Json snapshot);

}  // namespace qv::meetings
