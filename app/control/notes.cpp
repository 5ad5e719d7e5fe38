/*
 * Finds or makes the thread's conversation, stores the note under its id, and hands back a
 * function that takes the note out again.
 */
#include "app/control/notes.h"

#include <utility>

#include "app/approvals/turn_notes.h"
#include "app/chat/chat.h"
#include "app/chat/conversations.h"
#include "app/ipc/state.h"

namespace qv::control {

std::function<std::function<void()>(const std::string& thread_key, std::string note)> channel_approval_notes(
    ipc::StateRegistry& state, chat::Chat& chat) {
  auto* notes = state.find<approvals::TurnApprovalNotes>();
  if (notes == nullptr) return {};
  return [notes, chat = &chat](const std::string& thread_key, std::string note) -> std::function<void()> {
    auto conversation = chat::ensure_thread_conversation(*chat, thread_key);
    if (!conversation || conversation->empty()) return {};
    notes->put(*conversation, std::move(note));
    // The id is moved only after put has used it. The notes object must outlive this function,
    // which holds a plain pointer.
    return [notes, id = std::move(*conversation)] { notes->erase(id); };
  };
}

}  // namespace qv::control
