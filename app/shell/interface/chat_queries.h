#pragma once
// Connects the UI queries to the chat store: the conversation listing of a thread and the
// memory-fact search both read the `Chat` state's connection under its lock.

#include <memory>

#include "app/chat/chat.h"
#include "app/shell/interface/interface.h"

namespace qv::shell::interface {

// Sets the chat listings of `state` to read `chat`.
void use_chat_store(InterfaceState& state, std::shared_ptr<chat::Chat> chat);

// The program's `InterfaceState`: the X11 displays, and the chat store when `Chat` is already
// managed in `registry` (which keeps it until exit). Adds it to `registry`.
Result<void> manage_interface_state(ipc::StateRegistry& registry);

}  // namespace qv::shell::interface
