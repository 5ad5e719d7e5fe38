#pragma once
// Routines and check-backs in the running program: routines.db's store, a routine run or a
// check-back look as a queued background task of its companion, the scheduler thread with
// its webhook listener and its check-back pass, the `routine` and `check_back` tools, and the
// watches of a deleted conversation or companion cancelled.

namespace qv::extension {
class Modules;
}

namespace qv::scheduled_runs {

// Manages routines.db's store, the pass requests, the live run services and the background
// tasks' ports of the routines' run statuses and the check-backs' record of a look; adds the
// `routine` and `check_back` tools, the conversation hooks (a selected conversation's check-ins expire, a
// deleted one's check-backs are cancelled) and the companion removal's cancel of its
// check-backs. Its start wires the runs through the chat path and starts the scheduler.
// Requires the live settings, the chat, its stop and its commands' state, the start queue,
// the connector calls' services, the companions' state and the tools' state; the start
// requires the providers' commands state.
void install(extension::Modules& modules);

}  // namespace qv::scheduled_runs
