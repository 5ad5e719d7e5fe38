#include "app/companions/peer_messages.h"

#include <map>
#include <mutex>

namespace qv::companions {

namespace {

struct Table {
  std::mutex mu;
  std::map<std::string, PeerMessage, std::less<>> entries;
};

Table& table() {
  static Table t;
  return t;
}

}  // namespace

void insert_peer_message(std::string_view task_id, PeerMessage message) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  t.entries.insert_or_assign(std::string(task_id), std::move(message));
}

std::optional<PeerMessage> find_peer_message(std::string_view task_id) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(task_id);
  if (it == t.entries.end()) return std::nullopt;
  return it->second;
}

std::optional<PeerMessage> take_peer_message(std::string_view task_id) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  auto it = t.entries.find(task_id);
  if (it == t.entries.end()) return std::nullopt;
  PeerMessage out = std::move(it->second);
  t.entries.erase(it);
  return out;
}

std::size_t peer_messages_waiting_from(std::string_view sender_id) {
  auto& t = table();
  std::lock_guard lock(t.mu);
  std::size_t n = 0;
  for (const auto& [id, m] : t.entries)
    if (m.sender_id == sender_id) ++n;
  return n;
}

}  // namespace qv::companions
