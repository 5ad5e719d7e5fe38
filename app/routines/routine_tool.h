#pragma once
// The `routine` tool: a companion lists, creates, changes, pauses, resumes, deletes or starts
// its routines from a turn. Every action but "list" is a lasting write and waits for the
// approval gate; the arguments are checked before the person is asked.
//
// Thread safety: the executor holds nothing across the approval wait; the store operations
// open their own connections.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/task.h"
#include "app/extension/tools.h"
#include "app/core/json.h"
#include "app/core/shared_json.h"
#include "app/routines/manage.h"
#include "app/tools/dispatch.h"

namespace qv::routines {

SharedJson routine_definition();
// The list answer: each routine without its prompt and webhook address.
OrderedJson routines_tool_list(const std::vector<Routine>& routines);

// The owner of a thread: the key without a trailing ":conversation", else the key whole.
std::string routine_owner(std::string_view thread_key);

struct RoutineToolServices {
  RoutineServices store;  // the changes, on its routines.db store
  // The person's approvals; null: every ask is refused.
  const tools::ApprovalAsker* approvals = nullptr;
  AsyncRuntime* runtime = nullptr;  // routines.db is read and written on its blocking pool; none: in place
};

// The `routine` tool as a family: it offers its definition to the desktop chat's and the
// voice calls' turns and runs its calls.
std::unique_ptr<extension::ToolFamily> routine_tool_family(RoutineToolServices services);

}  // namespace qv::routines
