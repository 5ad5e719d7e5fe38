#pragma once
// Embedding requests that wait for the settings page: the runtime emits
// `shared-memory-embed` with an id and the texts, and the page's answer comes back through
// `shared_memory_embedding_result`, which takes the request out and delivers one outcome.
// The runtime generation and status say whether semantic vectors are still welcome.
//
// Managed state (look it up as `shared_memory::EmbeddingRequests`).
//
// Thread safety: every member may be called from any thread. The map's lock is held only to
// add or take one entry; the status has a lock of its own.

#include <atomic>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace qv::shared_memory {

using EmbeddingVectors = std::vector<std::vector<float>>;
// The vectors, or the error sentence the waiter gets instead.
using EmbeddingOutcome = std::variant<EmbeddingVectors, std::string>;

struct RuntimeStatus {
  std::uint8_t semantic_model_state = 0;  // 1 while the local semantic model is on
  bool semantic_consent = false;
};

struct WaitingEmbedding {
  std::shared_ptr<std::promise<EmbeddingOutcome>> channel;
  std::uint64_t generation = 0;
  std::size_t text_count = 0;
};

class EmbeddingRequests {
 public:
  // Adds a waiting request under a fresh id, made under the current generation; the
  // future gets its outcome.
  std::pair<std::string, std::future<EmbeddingOutcome>> add(std::size_t text_count);
  // Takes the request with `id` out; none when nothing waits under it.
  std::optional<WaitingEmbedding> take(const std::string& id);

  std::uint64_t generation() const { return generation_.load(); }
  // A new generation: requests made before it no longer get vectors.
  void advance_generation() { generation_.fetch_add(1); }

  RuntimeStatus runtime_status_clone() const;
  void set_status(RuntimeStatus status);

 private:
  mutable std::mutex mu_;
  std::map<std::string, WaitingEmbedding> waiting_;  // guarded by mu_
  std::atomic<std::uint64_t> generation_{1};
  mutable std::mutex status_mu_;
  RuntimeStatus status_;  // guarded by status_mu_
};

// Hands the outcome to the request's waiter; a waiter that has gone away is ignored.
void deliver_embedding_outcome(const WaitingEmbedding& request, EmbeddingOutcome outcome);

}  // namespace qv::shared_memory
