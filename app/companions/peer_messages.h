#pragma once
// Messages one companion sent another that wait for the receiver's answer, by the task id
// of the receiver's run. The message tool inserts; the end of that run takes the entry out
// and brings the answer back to the sender.
//
// Thread safety: `PeerMessages` keeps its table behind its own lock, held only for one
// lookup, count, insert or removal.

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/mutex.h"

namespace qv::companions {

struct PeerMessage {
  std::string sender_id;
  std::string sender_name;
  std::string sender_conversation_id;
  std::string receiver_id;
  std::string receiver_name;
  std::string text;  // cut to 4,000 characters
};

class PeerMessages {
 public:
  // Replaces an entry under the same task id.
  void insert(std::string_view task_id, PeerMessage message);
  std::optional<PeerMessage> take(std::string_view task_id);
  std::size_t waiting_from(std::string_view sender_id) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, PeerMessage, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace qv::companions
