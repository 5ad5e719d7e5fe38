#pragma once
// What a closure of the program needs to reach the running program.

namespace qv {
class AsyncRuntime;
class MainLoop;
}  // namespace qv

namespace qv::ipc {
class StateRegistry;
class EventSink;
}  // namespace qv::ipc

namespace qv::program {

// The managed state, the event sink, the async runtime and the main event loop. All four
// live until the process ends.
struct AppHandle {
  ipc::StateRegistry* state = nullptr;
  ipc::EventSink* events = nullptr;
  AsyncRuntime* runtime = nullptr;
  MainLoop* loop = nullptr;
};

}  // namespace qv::program
