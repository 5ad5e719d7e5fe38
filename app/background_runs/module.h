#pragma once
// The background tasks in the running program: the default events of every start pass, the
// hand-off and acknowledgment of a turn's tasks, the controls' services and the oversight
// report, the reports back to the room, group or channel that handed the work over, the
// recovery's services for the tasks an earlier run left, and the watchdog.

namespace qv::extension {
class Modules;
}

namespace qv::background_runs {

// Manages the recovery's services (`shell::workers::RecoveryServices`), complete once the
// start has run (the program runs the recovery after every module's start), and the
// background tasks' ports of every start pass, of a task's steering and of the oversight
// report's sources. Its start wires the tasks through the chat path and starts the watchdog.
// Requires the start queue, the background registries and controls, the live settings, the
// chat, its stop and its commands' state, the companions store and the rooms' runs; the
// start requires the providers' commands state.
void install(extension::Modules& modules);

}  // namespace qv::background_runs
