#pragma once
// What a skill review of one companion stands on: a guard that lets only one review of the
// same companion run at a time, and the companion's conversation as role and text pairs
// for the review's digest.
//
// Thread safety: the set of running reviews is process-wide behind one lock, held for one
// insert or one removal, so the test and the insert are one step.

#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"

namespace qv::companions {

// True when no review of the companion ran and one is now marked running; false when one
// already runs.
bool try_begin_skill_learning(std::string_view companion_id);
// The review ended, whatever its outcome.
void end_skill_learning(std::string_view companion_id);

struct DigestPair {
  std::string role;
  std::string text;
  bool operator==(const DigestPair&) const = default;
};

// One pair per message, in order. Private messages and the summaries that stand in for
// older messages yield none: neither is the conversation a review may learn from.
std::vector<DigestPair> message_role_text_pairs(std::vector<OrderedJson> messages);

}  // namespace qv::companions
