#pragma once
// The notes that the approval cards of a running turn show above their description, by
// conversation id: a turn that answers a channel message registers "Asked from {} by {}."
// for its conversation while it runs, so the person sees where the request came from.
//
// Thread safety: every member may be called from any thread; one lock guards the map and is
// held only for one map operation.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/mutex.h"

namespace qv::approvals {

class TurnApprovalNotes {
 public:
  void put(const std::string& conversation_id, std::string note);
  void erase(const std::string& conversation_id);
  // A copy of the conversation's note; none when it has none.
  std::optional<std::string> find(std::string_view conversation_id) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::string, std::less<>> notes_ GUARDED_BY(mu_);
};

}  // namespace qv::approvals
