#pragma once
// What a skill review of one companion stands on: a guard that lets only one review of the
// same companion run at a time, and the companion's conversation as role and text pairs
// for the review's digest.
//
// Thread safety: `SkillReviewsRunning` keeps its set behind one lock, held for one insert or
// one removal, so the test and the insert are one step.

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::companions {

// The companions whose skill review runs now.
class SkillReviewsRunning {
 public:
  // True when no review of the companion ran and one is now marked running; false when one
  // already runs.
  bool try_begin(std::string_view companion_id);
  // The review ended, whatever its outcome.
  void end(std::string_view companion_id);

 private:
  qv::Mutex mu_;
  std::set<std::string, std::less<>> ids_ GUARDED_BY(mu_);
};

struct DigestPair {
  std::string role;
  std::string text;
  bool operator==(const DigestPair&) const = default;
};

// One pair per message, in order. Private messages and the summaries that stand in for
// older messages yield none: neither is the conversation a review may learn from.
std::vector<DigestPair> message_role_text_pairs(const std::vector<OrderedJson>& messages);

}  // namespace qv::companions
