#pragma once
// The channel chats in the running program: their reply turns through the chat path, the
// follow-ups and approval notes of a running turn, the chat commands, the background work a
// chat handed over with its approvals and sign-ins, and the first line a chat hears while its
// turn works.

namespace qv::extension {
class Modules;
}

namespace qv::channel_runs {

// Its start, once the windows and the desktop are up, fills the channel core's services.
// Requires the channels' state, the live settings, the chat, its stop and its commands'
// state, the companions store, the background registries and the rooms' runs; the start
// requires the providers' commands state.
void install(extension::Modules& modules);

}  // namespace qv::channel_runs
