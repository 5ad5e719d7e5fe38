#pragma once
// The local shortlist in front of an option question: the request and each candidate's
// text are compared by embeddings from the local semantic model. One clear winner is
// picked without asking the decision model; otherwise the 12 best form a shortlist; without
// embeddings the caller asks about every candidate.
//
// Thread safety: `EmbeddingCache` keeps its map behind its own lock, held only while the
// map is read or written, never across the embedder.

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/async/task.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::decision {

// One vector per text, in order, or a failure (including its time limit passing).
using Embedder = std::function<Task<Result<std::vector<std::vector<float>>>>(std::vector<std::string> texts,
                                                                            std::chrono::milliseconds limit)>;

inline constexpr std::size_t kEmbeddingCacheLimit = 4'096;

// Process-wide: text exactly as embedded -> its vector; emptied whole when full.
struct EmbeddingCache {
  qv::Mutex mu;
  std::unordered_map<std::string, std::vector<float>> vectors GUARDED_BY(mu);
};

struct LocalChoice {
  enum class Kind { picked, shortlist, undecided };
  Kind kind = Kind::undecided;
  std::vector<std::size_t> indexes;  // picked: the one; shortlist: best first, at most 12
};

// Indexes refer to `candidates` in the caller's order. An empty embedder: undecided.
Task<LocalChoice> run_local_decision_model(const Embedder& embed, EmbeddingCache& cache, std::string query,
                                           std::vector<std::string> candidates);

}  // namespace qv::decision
