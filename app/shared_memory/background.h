#pragma once
// The runtime's one long-lived task. Each tick applies what the consent asks of the
// background: with `discovery` on it runs the installation discovery and pushes a fresh
// status to the settings window. It then sleeps until woken, and while discovery or
// background sync is on, at most `every`.

#include <chrono>

#include "app/async/task.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::shared_memory {

class Runtime;

inline constexpr std::chrono::seconds kTickInterval{30};

// Ends at once when the store failed to open; otherwise runs until cancelled.
Task<void> run_shared_memory_runtime(Runtime& runtime, ipc::EventSink* events, AsyncRuntime& async,
                                     std::chrono::steady_clock::duration every = kTickInterval);

// Builds the current snapshot and sends it to every window as `shared-memory-changed`.
void push_shared_memory_status(Runtime& runtime, ipc::EventSink& events);

}  // namespace qv::shared_memory
