#pragma once
// Context budgets for the trimming tests.

#include <cstdint>

#include "app/chat/loop_parts.h"

namespace qv::test {

// A budget that trims above `threshold` bytes, caps an item at `cap` and keeps a tail, and a
// summary input, of `tail_bytes`.
inline chat::ContextBudget budget_with(std::uint64_t threshold, std::uint64_t cap, std::uint64_t tail_bytes) {
  chat::ContextBudget b;
  b.trim_threshold_bytes = threshold;
  b.item_cap_bytes = cap;
  b.tail_min_bytes = tail_bytes;
  b.summary_input_bytes = tail_bytes;
  return b;
}

}  // namespace qv::test
