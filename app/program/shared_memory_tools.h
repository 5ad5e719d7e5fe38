#pragma once
// The shared memory in companion turns: the search tool (its definition for the turns that
// may use it, and its executor) and the recall before a turn.

#include <memory>
#include <string>

#include "app/async/task.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class EventSink;
}
namespace qv::tools {
struct ToolsState;
}
namespace qv::settings {
class Shared;
}
namespace qv::shared_memory {
class Runtime;
}
namespace qv::chat {
class ChatCommandsState;
struct Chat;
}

namespace qv::program {

void add_shared_memory_tools(tools::ToolsState& state, std::shared_ptr<shared_memory::Runtime> runtime,
                             AsyncRuntime* async);

// The recall before a companion turn: the memories of the program's own project for the
// message, within 6,000 bytes; "" without such a project.
Task<std::string> recall_for_message(std::shared_ptr<shared_memory::Runtime> runtime, AsyncRuntime& async,
                                     ipc::EventSink& events, std::string message);

// Companion turns note the consent revision when they start and hand their finished
// exchanges to the shared memory's capture.
// After a turn the companion's new memory excerpts get their vectors, in the learning mode
// of `shared`, which outlives every turn.
void wire_shared_memory_capture(chat::ChatCommandsState& commands, std::shared_ptr<chat::Chat> chat,
                                std::shared_ptr<shared_memory::Runtime> runtime, const settings::Shared& shared);

}  // namespace qv::program
