/*
 * Ranks excerpt candidates by age-weighted score and picks the few that go forward. Selection
 * first runs each candidate through the decay function, which also drops ids without facts, then
 * sorts, then walks the ranking while counting picks per conversation.
 */
#include "app/memory/excerpt_selection.h"

#include <algorithm>
#include <cmath>
#include <compare>

namespace qv::memory {

namespace {

constexpr std::size_t kMaxExcerpts = 4;
constexpr int kPerConversation = 2;
constexpr double kDayMs = 86'400'000.0;

}  // namespace

std::optional<ExcerptCandidate> excerpt_decay_score(const ExcerptFactsById& facts, std::int64_t now_ms,
                                                    std::int64_t id, double score) {
  auto found = facts.find(id);
  if (found == facts.end()) return std::nullopt;
  const std::int64_t at = found->second.at;
  if (now_ms > 0 && at > 0) {
    // A timestamp ahead of now counts as age 0, which keeps the factor at 1.1 or below. Example: a
    // score of 2.0 at 180 days gives 2^-2 = 0.25, factor 0.95, result 1.9.
    const double age_ms = static_cast<double>(std::max<std::int64_t>(0, now_ms - at));
    score *= 1.0 + 0.2 * (std::pow(2.0, -age_ms / kDayMs / 90.0) - 0.5);
  }
  return ExcerptCandidate{id, score};
}

std::vector<std::int64_t> select_memory_excerpts(const std::vector<ExcerptCandidate>& candidates,
                                                 const ExcerptFactsById& facts, std::int64_t now_ms) {
  std::vector<ExcerptCandidate> decayed;
  for (const auto& c : candidates)
    if (auto d = excerpt_decay_score(facts, now_ms, c.id, c.score)) decayed.push_back(*d);
  // A total order over the doubles, NaN included, so the sort is well defined.
  std::sort(decayed.begin(), decayed.end(), [](const ExcerptCandidate& a, const ExcerptCandidate& b) {
    if (auto by_score = std::strong_order(b.score, a.score); by_score != 0) return by_score < 0;
    return a.id > b.id;
  });
  std::vector<std::int64_t> chosen;
  std::map<std::string, int> per_conversation;
  for (const auto& c : decayed) {
    if (chosen.size() >= kMaxExcerpts) break;
    // at() finds its id because the decay step dropped the ids missing from facts.
    int& taken = per_conversation[facts.at(c.id).conversation_id];
    if (taken >= kPerConversation) continue;
    ++taken;
    chosen.push_back(c.id);
  }
  return chosen;
}

}  // namespace qv::memory
