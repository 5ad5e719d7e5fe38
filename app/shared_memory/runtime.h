#pragma once
// The shared-memory runtime: one for the life of the process, managed state. It holds the
// opening's result (the open store, or the sentence why it failed), the consent
// generation, the embedding requests that wait for the settings page, the coding agents'
// prompts that wait for the end of their turn, and the wake-up of the background task.
//
// Thread safety: every member may be called from any thread. The store lock is held only
// inside `with_store`; the pending-request and pending-turn locks are held for one insert,
// removal or emptying each, never together and never while the store lock is held by the
// same call. Nothing waits while holding a lock.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/core/clock.h"
#include "app/core/fifo_mutex.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/shared_memory/shared_memory.h"

namespace qv::shared_memory {

using EmbeddingVectors = std::vector<std::vector<float>>;
// The vectors, or the sentence the requester gets instead.
using EmbeddingOutcome = std::variant<EmbeddingVectors, std::string>;

struct PendingEmbedding {
  std::shared_ptr<std::promise<EmbeddingOutcome>> answer;  // one slot
  std::shared_ptr<StopSignal> answered;                    // raised once the slot is filled
  std::uint64_t generation = 0;
  std::size_t count = 0;
};

struct PendingHookTurn {
  std::string folder;
  std::string prompt;
  std::uint64_t generation = 0;
  std::uint64_t consent_revision = 0;
};

inline constexpr std::size_t kMaxWaitingEmbeddings = 8;
inline constexpr std::size_t kMaxPendingTurns = 128;
inline constexpr std::string_view kPermissionsChanged = "Shared-memory permissions changed.";

class Runtime {
 public:
  // Waits for an answer at most `limit`; true when one came. Tests put a clock of their own here.
  using EmbedWait = std::function<bool(std::future<EmbeddingOutcome>&, std::chrono::milliseconds limit)>;

  explicit Runtime(Result<SharedStore> opened, Clock clock = {});

  // The opening's failure text, or nullopt while the store is open.
  std::optional<std::string> failure() const;
  // Runs `work` on the open store under the store lock, or returns the opening's failure.
  Result<void> with_store(const std::function<Result<void>(SharedStore&)>& work);
  // A copy of the preferences, taken under the store lock.
  Result<Preferences> preferences();
  // The store's consent revision; none while the store is not open.
  std::optional<std::uint64_t> consent_revision();

  const Clock& clock() const { return clock_; }
  std::uint64_t generation() const { return generation_.load(); }

  // ---- embedding requests ----
  // "{process id}-{n}", n counting from 0 and never reused.
  std::string next_request_id();
  // Adds a waiting request made now; fails with the busy sentence while 8 wait already.
  Result<std::future<EmbeddingOutcome>> add_request(const std::string& id, std::size_t count);
  // The signal raised when request `id` is answered; none once it is no longer waiting.
  std::shared_ptr<StopSignal> answered_signal(const std::string& id) const;
  // Takes the request out; none when nothing waits under the id.
  std::optional<PendingEmbedding> take_request(const std::string& id);
  std::size_t waiting_requests() const;
  void set_embed_wait(EmbedWait wait);
  EmbedWait embed_wait() const;

  // ---- coding agents' turns ----
  // Keeps the prompt of (harness, session), replacing an earlier one; a map already at 128
  // entries is emptied first.
  void remember_turn(const std::string& harness_id, const std::string& session_id, PendingHookTurn turn);
  std::optional<PendingHookTurn> take_turn(const std::string& harness_id, const std::string& session_id);
  std::size_t pending_turns() const;

  // After a consent save: a new generation, every waiting request answered with
  // "Shared-memory permissions changed." and forgotten, the pending turns forgotten, and
  // the background task woken. Takes the runtime's locks one after the other.
  void consent_changed();
  // The first step of it alone: requests made before no longer get vectors.
  void advance_generation() { generation_.fetch_add(1); }

  // ---- syncs asked for by a command, run by the background task ----
  // Queues the harnesses (each once) and wakes the background task.
  void request_syncs(const std::vector<std::string>& harness_ids);
  // The queued harnesses, in the order asked, leaving the queue empty.
  std::vector<std::string> take_requested_syncs();

  // ---- the background task's wake-up: one permit ----
  void wake() { wake_.request(); }
  // Ends at once when a permit is kept (taking it), else at the next wake().
  Task<void> wait_for_wake();
  // The same, or after `limit`.
  Task<void> wait_for_wake(std::chrono::steady_clock::duration limit);

 private:
  // Handed over in order: a large write in batches lets a waiting caller in between two.
  mutable FifoMutex store_mu_;
  std::variant<SharedStore, std::string> store_ GUARDED_BY(store_mu_);
  Clock clock_;
  std::atomic<std::uint64_t> generation_{0};
  std::atomic<std::uint64_t> next_request_{0};
  mutable qv::Mutex requests_mu_;
  std::map<std::string, PendingEmbedding> requests_ GUARDED_BY(requests_mu_);
  EmbedWait embed_wait_ GUARDED_BY(requests_mu_);
  mutable qv::Mutex turns_mu_;
  std::map<std::pair<std::string, std::string>, PendingHookTurn> turns_ GUARDED_BY(turns_mu_);
  mutable qv::Mutex syncs_mu_;
  std::vector<std::string> requested_syncs_ GUARDED_BY(syncs_mu_);
  StopSignal wake_;
};

// Hands the outcome to the request's one slot; a requester that stopped waiting is ignored.
void deliver_embedding_outcome(const PendingEmbedding& request, EmbeddingOutcome outcome);

}  // namespace qv::shared_memory
