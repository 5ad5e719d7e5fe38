#pragma once
// Which excerpts of earlier conversations reach a turn's prompt: the candidates' fused
// scores weighted by age, at most 2 from one conversation and 4 in all. Pure; safe from
// any thread.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qv::memory {

struct ExcerptFacts {
  std::int64_t at = 0;  // Unix ms
  std::string conversation_id;
};

struct ExcerptCandidate {
  std::int64_t id = 0;
  double score = 0;  // fused rank score, higher is better
};

using ExcerptFactsById = std::map<std::int64_t, ExcerptFacts>;

// The score times 1 + 0.2 × (2^(−age in days / 90) − 0.5): 1.1 new, 1.0 at 90 days, towards
// 0.9; unchanged when the time or the excerpt's `at` is not above 0. None for an id missing
// from `facts`.
std::optional<ExcerptCandidate> excerpt_decay_score(const ExcerptFactsById& facts, std::int64_t now_ms,
                                                    std::int64_t id, double score);

// At most 4 ids in prompt order: decayed score highest first (equal scores: higher id
// first), skipping a conversation that already has 2.
std::vector<std::int64_t> select_memory_excerpts(const std::vector<ExcerptCandidate>& candidates,
                                                 const ExcerptFactsById& facts, std::int64_t now_ms);

}  // namespace qv::memory
