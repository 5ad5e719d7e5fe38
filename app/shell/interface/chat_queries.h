#pragma once
// Connects the UI queries to the chat store: the conversation listing of a thread and the
// memory-fact search both read the `Chat` state's connection under its lock.

#include <memory>

#include "app/chat/chat.h"
#include "app/shell/interface/interface.h"

namespace qv::shell::iface {

// Sets `conversation_list` and `memory_fact_lines` of `state` to read `chat`.
void use_chat_store(InterfaceState& state, std::shared_ptr<chat::Chat> chat);

}  // namespace qv::shell::iface
