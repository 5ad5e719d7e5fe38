#pragma once
// The shared-memory search as a tool family: offered at the memory place to the person's own
// turns (never a private one, a channel's or a room's) while the program's own harness may
// recall; a call without a concrete query (blank, or past 2,000 characters once trimmed) is
// answered without a search.
//
// Thread safety: the memory must be safe to call from several turns at once.

#include <memory>
#include <string>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/extension/tools.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::tools {

// The shared memory as the tool reaches it, served by the area that owns the store.
class SharedMemorySearch {
 public:
  virtual ~SharedMemorySearch() = default;
  // The store is open and recall is on for the program's own harness.
  virtual bool on() const = 0;
  // The result text of one search; its `query` is trimmed.
  virtual Task<std::string> search(ipc::EventSink* events, Json input) const = 0;
};

// Null `memory`: the tool is never offered.
std::unique_ptr<extension::ToolFamily> shared_memory_tool_family(std::shared_ptr<const SharedMemorySearch> memory);

}  // namespace qv::tools
