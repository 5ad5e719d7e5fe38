#pragma once
// The check-ins in the running program: the check-in raised when a background task the chat
// handed off ends, and the reply-ready check-in after the person's own turns.

namespace qv::extension {
class Modules;
}

namespace qv::checkins {

// Lets the chat commands raise delivered-task check-ins and installs the reply-ready
// observer. Requires the check-in services (the program manages them with the desktop's
// notification state and the windows), the live settings, the chat and the chat commands'
// state.
void install(extension::Modules& modules);

}  // namespace qv::checkins
