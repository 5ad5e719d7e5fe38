/*
 * Ranks candidate texts against a query by the dot product of their embedding vectors and returns
 * one winner, a shortlist or no decision. Texts absent from the shared cache are embedded in
 * batches, with the cache lock released while the embedder runs. A second pass scores from the
 * cache, so an entry missing by then ends undecided.
 */
#include "app/decision/decision_local.h"

#include <algorithm>
#include <optional>

#include "app/core/utf8.h"
#include "app/core/mutex.h"

namespace qv::decision {

namespace {

constexpr std::size_t kBatch = 32;
constexpr std::chrono::milliseconds kBatchLimit{450};
constexpr std::size_t kShortlist = 12;
constexpr float kPickFloor = 0.3f;
constexpr float kPickMargin = 0.12f;

float dot(const std::vector<float>& a, const std::vector<float>& b) {
  const std::size_t n = std::min(a.size(), b.size());
  float sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += a[i] * b[i];
  return sum;
}

}  // namespace

Task<LocalChoice> run_local_decision_model(const Embedder& embed, EmbeddingCache& cache, std::string query,
                                           std::vector<std::string> candidates) {
  LocalChoice undecided;
  if (candidates.size() < 2) co_return undecided;
  query = cut_chars(query, 2000);
  for (auto& c : candidates) c = cut_chars(c, 1000);

  // The query stays at index 0 and is embedded on each call. The search below starts at index 1,
  // so a candidate equal to the query still gets its own entry and reaches the cache.
  std::vector<std::string> texts{query};
  {
    qv::MutexLock lock(cache.mu);
    for (const auto& c : candidates)
      if (!cache.vectors.contains(c) && std::find(texts.begin() + 1, texts.end(), c) == texts.end())
        texts.push_back(c);
  }
  std::optional<std::vector<float>> query_vector;
  for (std::size_t start = 0; start < texts.size(); start += kBatch) {
    if (!embed) co_return undecided;
    std::vector<std::string> batch(texts.begin() + static_cast<std::ptrdiff_t>(start),
                                   texts.begin() + static_cast<std::ptrdiff_t>(std::min(texts.size(), start + kBatch)));
    auto vectors = co_await embed(batch, kBatchLimit);
    if (!vectors || vectors->size() != batch.size()) co_return undecided;
    qv::MutexLock lock(cache.mu);
    // The map is emptied before it would pass the limit, so an entry found earlier can be gone by
    // the scoring pass, which then returns undecided.
    if (!cache.vectors.empty() && cache.vectors.size() + batch.size() > kEmbeddingCacheLimit) cache.vectors.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (!query_vector && batch[i] == query) {
        query_vector = (*vectors)[i];
        continue;
      }
      cache.vectors[batch[i]] = (*vectors)[i];
    }
  }
  if (!query_vector) co_return undecided;

  std::vector<std::pair<std::size_t, float>> scores;
  {
    qv::MutexLock lock(cache.mu);
    for (std::size_t i = 0; i < candidates.size(); ++i) {
      auto it = cache.vectors.find(candidates[i]);
      if (it == cache.vectors.end()) co_return undecided;
      scores.emplace_back(i, dot(*query_vector, it->second));
    }
  }
  std::stable_sort(scores.begin(), scores.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  LocalChoice out;
  // Two scores exist because fewer than two candidates returned early. With 0.50 and 0.35 the gap
  // of 0.15 picks the first; with 0.50 and 0.45 the result is a shortlist.
  if (scores[0].second >= kPickFloor && scores[0].second - scores[1].second >= kPickMargin) {
    out.kind = LocalChoice::Kind::picked;
    out.indexes = {scores[0].first};
    co_return out;
  }
  out.kind = LocalChoice::Kind::shortlist;
  for (std::size_t i = 0; i < std::min(scores.size(), kShortlist); ++i) out.indexes.push_back(scores[i].first);
  co_return out;
}

}  // namespace qv::decision
