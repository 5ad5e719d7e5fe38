#include "app/channels/common/long_connection.h"

#include <algorithm>

namespace qv::channels {

bool RecentIds::admit(std::string_view id) {
  if (std::find(ids_.begin(), ids_.end(), id) != ids_.end()) return false;
  if (ids_.size() >= kRecentIdsKept) ids_.pop_front();
  ids_.emplace_back(id);
  return true;
}

}  // namespace qv::channels
