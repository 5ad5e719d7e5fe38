#pragma once
// The approvals as the program wires them: the gate behind every tool call that asks, the
// approval_rules tool, and the state the answer and Control commands reach.

#include <functional>
#include <memory>
#include <string>

#include "app/core/result.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class StateRegistry;
}
namespace qv::chat {
struct Chat;
}
namespace qv::tools {
struct ToolsState;
}

namespace qv::program {

// Manages the approval cards and the Control state, and fills the tools' gate and the
// approval_rules tool. `Pending` and `Shared` must already be managed.
Result<void> wire_approvals(ipc::StateRegistry& state, tools::ToolsState& tools, std::shared_ptr<chat::Chat> chat,
                            AsyncRuntime* runtime);

// What a channel turn registers its cards' note with: the note goes to the thread's active
// conversation (made when it has none) until the returned function removes it. Empty
// without the managed notes.
std::function<std::function<void()>(const std::string& thread_key, std::string note)> channel_approval_notes(
    ipc::StateRegistry& state, chat::Chat& chat);

}  // namespace qv::program
