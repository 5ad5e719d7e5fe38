#pragma once
// The approvals and the Control section in the running program: the gate behind every tool
// call that asks (its cards heard by the channel core too), the `approval_rules` tool, the
// Control state (coding-agent programs found, the newest update and its check), the pause of
// everything, and the notes of the cards a channel turn raises.

namespace qv::extension {
class Modules;
}

namespace qv::control {

// Manages the Control state, the newest update found, the pause switch and the channel
// turns' approval notes; installs the tools' approval gate and adds `approval_rules`.
// Requires the approval cards and requests, the live settings, the chat and the tools' state.
void install(extension::Modules& modules);

}  // namespace qv::control
