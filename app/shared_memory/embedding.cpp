#include "app/shared_memory/embedding.h"

#include "app/core/random.h"

namespace qv::shared_memory {

std::pair<std::string, std::future<EmbeddingOutcome>> EmbeddingRequests::add(std::size_t text_count) {
  WaitingEmbedding entry;
  entry.channel = std::make_shared<std::promise<EmbeddingOutcome>>();
  entry.generation = generation();
  entry.text_count = text_count;
  auto future = entry.channel->get_future();
  std::string id = random_hex(16);
  std::lock_guard lock(mu_);
  waiting_[id] = std::move(entry);
  return {id, std::move(future)};
}

std::optional<WaitingEmbedding> EmbeddingRequests::take(const std::string& id) {
  std::lock_guard lock(mu_);
  auto it = waiting_.find(id);
  if (it == waiting_.end()) return std::nullopt;
  WaitingEmbedding entry = std::move(it->second);
  waiting_.erase(it);
  return entry;
}

RuntimeStatus EmbeddingRequests::runtime_status_clone() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

void EmbeddingRequests::set_status(RuntimeStatus status) {
  std::lock_guard lock(status_mu_);
  status_ = status;
}

void deliver_embedding_outcome(const WaitingEmbedding& request, EmbeddingOutcome outcome) {
  if (!request.channel) return;
  try {
    request.channel->set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
}

}  // namespace qv::shared_memory
