#pragma once
// Companions' work with each other in the running program: the subagent and the message
// tool between companions.

namespace qv::extension {
class Modules;
}

namespace qv::companion_runs {

// Offers `subagent`, and `message_companion` in a companion's own conversation when the
// companions' store is managed; their calls run with the program's chat services, looked up
// when a call comes, and claim their runs against the autonomy limit when the control state
// is there. A family the list refuses is only logged. Without the tools' state it adds none.
void install(extension::Modules& modules);

}  // namespace qv::companion_runs
