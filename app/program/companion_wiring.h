#pragma once
// Companion work that reaches into the running turns: the message tool between companions.

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class StateRegistry;
}

namespace qv::program {

// Offers `message_companion` in a companion's own conversation and runs its calls with the
// program's chat services, looked up in `state` when a call comes. Needs the tools state.
void wire_companion_messages(ipc::StateRegistry& state, AsyncRuntime* runtime);

}  // namespace qv::program
