#pragma once
// The chat commands of channel chats, answered by the gate with the program's services:
// the chat store for /new, the pause of everything, the companion store and the engine
// /status shows.

namespace qv::extension {
struct StartContext;
}

namespace qv::channel_runs {

// Fills the gate's command step; needs the channel, settings and chat state in the registry.
void wire_chat_commands(const extension::StartContext& start);

}  // namespace qv::channel_runs
