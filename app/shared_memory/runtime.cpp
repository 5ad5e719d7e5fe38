/*
 * Splits the shared state over separate locks for the store, the embedding requests, the turns and
 * the queued syncs. A request travels from add_request through take_request to
 * deliver_embedding_outcome, which fills the promise behind the requester's future.
 * consent_changed cuts across this by answering all waiting requests itself, and wake_ carries the
 * signal to whoever waits in wait_for_wake.
 */
#include "app/shared_memory/runtime.h"

#include <algorithm>
#include <utility>

#include <unistd.h>

#include <fmt/format.h>

#include "app/async/runtime.h"

namespace qv::shared_memory {
namespace {

bool wait_on_future(std::future<EmbeddingOutcome>& answer, std::chrono::milliseconds limit) {
  return answer.wait_for(limit) == std::future_status::ready;
}

}  // namespace

// A failed opening leaves its message in store_ in place of a store, and no method swaps one for
// the other later, so each access first tests which is held.
Runtime::Runtime(Result<SharedStore> opened, Clock clock)
    : store_(opened ? std::variant<SharedStore, std::string>(std::move(*opened))
                    : std::variant<SharedStore, std::string>(std::move(opened).error().message)),
      clock_(std::move(clock)),
      embed_wait_(wait_on_future) {}

std::optional<std::string> Runtime::failure() const {
  qv::FifoLock lock(store_mu_);
  if (const auto* text = std::get_if<std::string>(&store_)) return *text;
  return std::nullopt;
}

// `work` runs with the lock held, so it must not call failure, preferences or consent_revision,
// which take the same lock.
Result<void> Runtime::with_store(const std::function<Result<void>(SharedStore&)>& work) {
  qv::FifoLock lock(store_mu_);
  if (const auto* text = std::get_if<std::string>(&store_)) return fail(*text);
  return work(std::get<SharedStore>(store_));
}

Result<Preferences> Runtime::preferences() {
  qv::FifoLock lock(store_mu_);
  if (const auto* text = std::get_if<std::string>(&store_)) return fail(*text);
  return std::get<SharedStore>(store_).preferences;
}

std::optional<std::uint64_t> Runtime::consent_revision() {
  qv::FifoLock lock(store_mu_);
  if (const auto* store = std::get_if<SharedStore>(&store_)) return store->revision;
  return std::nullopt;
}

std::string Runtime::next_request_id() {
  return fmt::format("{}-{}", static_cast<long>(::getpid()), next_request_.fetch_add(1));
}

Result<std::future<EmbeddingOutcome>> Runtime::add_request(const std::string& id, std::size_t count) {
  PendingEmbedding entry{.answer = std::make_shared<std::promise<EmbeddingOutcome>>(),
                         .answered = std::make_shared<StopSignal>(),
                         .generation = generation(),
                         .count = count};
  auto future = entry.answer->get_future();
  qv::MutexLock lock(requests_mu_);
  // Tested under the same lock as the insert, so callers racing for the last place cannot exceed
  // the limit; a refused entry is dropped along with its future.
  if (requests_.size() >= kMaxWaitingEmbeddings) return fail("The local semantic model is busy.");
  requests_[id] = std::move(entry);
  return future;
}

std::shared_ptr<StopSignal> Runtime::answered_signal(const std::string& id) const {
  qv::MutexLock lock(requests_mu_);
  auto it = requests_.find(id);
  return it == requests_.end() ? nullptr : it->second.answered;
}

// Finding and erasing under one lock means that of several callers with the same id just one gets
// the entry.
std::optional<PendingEmbedding> Runtime::take_request(const std::string& id) {
  qv::MutexLock lock(requests_mu_);
  auto it = requests_.find(id);
  if (it == requests_.end()) return std::nullopt;
  PendingEmbedding entry = std::move(it->second);
  requests_.erase(it);
  return entry;
}

std::size_t Runtime::waiting_requests() const {
  qv::MutexLock lock(requests_mu_);
  return requests_.size();
}

void Runtime::set_embed_wait(EmbedWait wait) {
  qv::MutexLock lock(requests_mu_);
  embed_wait_ = wait ? std::move(wait) : EmbedWait(wait_on_future);
}

Runtime::EmbedWait Runtime::embed_wait() const {
  qv::MutexLock lock(requests_mu_);
  return embed_wait_;
}

void Runtime::remember_turn(const std::string& harness_id, const std::string& session_id, PendingHookTurn turn) {
  qv::MutexLock lock(turns_mu_);
  // The size is tested before the key is looked up, so at 128 entries even a replacement empties
  // the map and leaves 1.
  if (turns_.size() >= kMaxPendingTurns) turns_.clear();
  turns_[{harness_id, session_id}] = std::move(turn);
}

std::optional<PendingHookTurn> Runtime::take_turn(const std::string& harness_id, const std::string& session_id) {
  qv::MutexLock lock(turns_mu_);
  auto it = turns_.find({harness_id, session_id});
  if (it == turns_.end()) return std::nullopt;
  PendingHookTurn turn = std::move(it->second);
  turns_.erase(it);
  return turn;
}

std::size_t Runtime::pending_turns() const {
  qv::MutexLock lock(turns_mu_);
  return turns_.size();
}

void Runtime::consent_changed() {
  // Advanced before the map is emptied: a request that read the old number but is inserted after
  // the swap can still be told apart by it.
  generation_.fetch_add(1);
  std::map<std::string, PendingEmbedding> answered;
  {
    qv::MutexLock lock(requests_mu_);
    // Swapped out so that the answers are delivered without the lock, since a woken requester may
    // call the request methods.
    answered.swap(requests_);
  }
  for (const auto& [id, request] : answered) deliver_embedding_outcome(request, std::string(kPermissionsChanged));
  {
    qv::MutexLock lock(turns_mu_);
    turns_.clear();
  }
  wake();
}

void Runtime::request_syncs(const std::vector<std::string>& harness_ids) {
  {
    qv::MutexLock lock(syncs_mu_);
    for (const auto& id : harness_ids)
      if (std::find(requested_syncs_.begin(), requested_syncs_.end(), id) == requested_syncs_.end())
        requested_syncs_.push_back(id);
  }
  wake();
}

std::vector<std::string> Runtime::take_requested_syncs() {
  qv::MutexLock lock(syncs_mu_);
  return std::exchange(requested_syncs_, {});
}

Task<void> Runtime::wait_for_wake() {
  co_await wake_.wait();
  // Several wakes before this reset count as one, so the task has to take all queued work after
  // each return.
  wake_.reset();
}

Task<void> Runtime::wait_for_wake(std::chrono::steady_clock::duration limit) {
  co_await until_stopped(sleep_for(limit), wake_);
  if (wake_.requested()) wake_.reset();
}

void deliver_embedding_outcome(const PendingEmbedding& request, EmbeddingOutcome outcome) {
  if (!request.answer) return;
  try {
    // A second set_value throws future_error, which is swallowed, so the first outcome stands. The
    // slot is filled before the signal is raised, so whoever sees `answered` finds the future
    // ready.
    request.answer->set_value(std::move(outcome));
  } catch (const std::future_error&) {
  }
  if (request.answered) request.answered->request();
}

}  // namespace qv::shared_memory
