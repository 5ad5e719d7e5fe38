/*
 * Holds waiting messages in a map under one lock; an entry stays until it is taken or replaced.
 */
#include "app/companions/peer_messages.h"

namespace qv::companions {

void PeerMessages::insert(std::string_view task_id, PeerMessage message) {
  qv::MutexLock lock(mu_);
  entries_.insert_or_assign(std::string(task_id), std::move(message));
}

// Finds, moves out and erases under one lock, so two callers with the same id cannot both get the
// message.
std::optional<PeerMessage> PeerMessages::take(std::string_view task_id) {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(task_id);
  if (it == entries_.end()) return std::nullopt;
  PeerMessage out = std::move(it->second);
  entries_.erase(it);
  return out;
}

std::size_t PeerMessages::waiting_from(std::string_view sender_id) const {
  qv::MutexLock lock(mu_);
  std::size_t n = 0;
  for (const auto& [id, m] : entries_)
    if (m.sender_id == sender_id) ++n;
  return n;
}

}  // namespace qv::companions
