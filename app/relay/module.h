#pragma once
// The hook relay in the running program: `install` serves the relay socket with the
// program's `Pending`, the windows' events, shared memory, the check-backs and the plan
// usage windows. A socket that another program serves, or that cannot be made, leaves the
// relay off with one log line ("cannot open the relay pipe: {}"); the program runs on.

#include <memory>

namespace qv {
class AsyncRuntime;
}
namespace qv::ipc {
class StateRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::relay {

// At setup, once the managed state exists; the relay stops when the result goes.
std::shared_ptr<void> install(ipc::StateRegistry& state, ipc::EventSink& events, AsyncRuntime& runtime);

}  // namespace qv::relay
