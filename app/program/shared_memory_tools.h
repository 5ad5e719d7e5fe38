#pragma once
// The shared-memory search tool: its definition for the turns that may use it and its executor.

#include <memory>

namespace qv {
class AsyncRuntime;
}
namespace qv::tools {
struct ToolsState;
}
namespace qv::shared_memory {
class Runtime;
}

namespace qv::program {

void add_shared_memory_tools(tools::ToolsState& state, std::shared_ptr<shared_memory::Runtime> runtime,
                             AsyncRuntime* async);

}  // namespace qv::program
