#pragma once
// The chat commands of channel chats, answered by the gate with the program's services:
// the chat store for /new, the pause of everything, the companion store and the engine
// /status shows.

#include "app/program/app_handle.h"

namespace qv::program {

// Fills the gate's command step; needs the channel, settings and chat state in the registry.
void wire_channel_chat_commands(const AppHandle& app);

}  // namespace qv::program
