#pragma once
// The hook relay in the running program: its start step serves the relay socket with the
// program's `Pending`, the windows' events, shared memory, the check-backs and the plan
// usage windows. A socket that another program serves, or that cannot be made, leaves the
// relay off with one log line ("cannot open the relay pipe: {}"); the program runs on.

#include "app/relay/relay.h"

namespace qv {
class AsyncRuntime;
}
namespace qv::extension {
class Modules;
}
namespace qv::ipc {
class StateRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::relay {

void install(extension::Modules& modules);

// What the relay is given in the running program, from the managed state (no `pending`
// when the program manages none).
RelayServices program_services(ipc::StateRegistry& state, ipc::EventSink& events, AsyncRuntime& runtime);

}  // namespace qv::relay
