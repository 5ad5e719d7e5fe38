#pragma once
// The shared-memory search as a tool family: offered at the memory place to the person's own
// turns (never a private one, a channel's or a room's) while the program's own harness may
// recall; a call without a concrete query (blank, or past 2,000 characters once trimmed) is
// answered without a search.
//
// Thread safety: the services must be safe to call from several turns at once.

#include <functional>
#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/extension/tools.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::tools {

struct SharedMemorySearch {
  // The store is open and recall is on for the program's own harness.
  std::function<bool()> on;
  // The result text of one search; its `query` is trimmed.
  std::function<Task<std::string>(ipc::EventSink* events, Json input)> search;
};

std::unique_ptr<extension::ToolFamily> shared_memory_tool_family(SharedMemorySearch services);

}  // namespace qv::tools
