/*
 * Stores, drops and looks up one note per conversation id; a second put for the same id replaces
 * the first note.
 */
#include "app/approvals/turn_notes.h"

namespace qv::approvals {

void TurnApprovalNotes::put(const std::string& conversation_id, std::string note) {
  qv::MutexLock lock(mu_);
  notes_.insert_or_assign(conversation_id, std::move(note));
}

void TurnApprovalNotes::erase(const std::string& conversation_id) {
  qv::MutexLock lock(mu_);
  notes_.erase(conversation_id);
}

std::optional<std::string> TurnApprovalNotes::find(std::string_view conversation_id) const {
  qv::MutexLock lock(mu_);
  auto it = notes_.find(conversation_id);
  if (it == notes_.end()) return std::nullopt;
  // Copied while the lock is still held, so a later put or erase cannot touch the caller's string.
  return it->second;
}

}  // namespace qv::approvals
