#pragma once
// The turn queue: messages that wait for their companion's running turn, the operations on
// the chat engine's `TURN_QUEUE`, the `chat-queue-changed` event, the text waiting for a
// running turn, and the queued-turn worker that runs waiting turns when their companion is
// free.
//
// Thread safety: every member of `TurnQueue` may be called from any thread. The queue and
// the waiting text each have one lock, held only for one lookup or change and never while
// an event is emitted or another lock is taken.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat/thread_access.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct ChatApp;
struct ChatAbort;

enum class QueuedTurnState : std::uint8_t { queued = 0, steered = 1, sending = 2, accepted = 3, failed = 4 };

struct QueuedTurn {
  std::string id;
  std::string companion_id;
  std::string text;
  std::optional<std::string> conversation_id;
  std::optional<std::string> reply_to;
  std::optional<std::string> voice_language;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<OrderedJson> context;  // as `chat_context_to_json` wrote it
  std::uint64_t composed_at_ms = 0;
  std::uint32_t attempts = 0;
  bool retryable = false;
  bool internal = false;
  QueuedTurnState state = QueuedTurnState::queued;
};

std::string_view queued_turn_state_text(QueuedTurnState state);
OrderedJson queued_turn_json(const QueuedTurn& turn);

// The chat engine's `TURN_QUEUE`, with the flag of the worker pass; one belongs to `Chat`.
class TurnQueue {
 public:
  // Gives the entry an id when it has none and appends a copy; returns the id. With
  // `inherits_outside_content` the turn carries outside content from the moment it is in
  // line, as the run that woke it had (the queue's lock, then the set's).
  std::string enqueue(QueuedTurn turn, bool inherits_outside_content = false);
  // Copies of the entries whose `internal` flag is clear, in queue order.
  std::vector<QueuedTurn> snapshot() const;
  // Every entry, internal ones too (the worker and tests).
  std::vector<QueuedTurn> entries() const;
  // True when the queue holds no entry at all.
  bool empty() const;
  // Marks the entry accepted (errors cleared) and keeps only the 8 newest accepted entries.
  std::optional<QueuedTurn> finish(std::string_view id);
  // Sets the entry back to queued and gives a copy; none when the id is gone.
  std::optional<QueuedTurn> requeue(std::string_view id);
  // Sets the entry's state; false when no entry has that id.
  bool set_state(std::string_view id, QueuedTurnState state);
  // Withdraws the entry unless the worker took it (sending or accepted). `found` says
  // whether an entry had the id; the removed entry is given back.
  std::optional<QueuedTurn> cancel(std::string_view id, bool& found);
  // Puts a failed, retryable entry back in line (attempts + 1, failure cleared) and gives a
  // copy of the entry as it is after that; none when no entry has the id.
  std::optional<QueuedTurn> retry(std::string_view id);
  // Removes the entry at `index`; fails when the index is outside the list.
  Result<QueuedTurn> remove_at(std::size_t index);
  // Finds the entry with `id` and removes it under one lock; none when no entry has that id.
  std::optional<QueuedTurn> remove_with_id(std::string_view id);
  // Removes every entry of the companion; returns how many went.
  std::size_t remove_companion(std::string_view companion_id);
  // Empties the queue (tests, and nothing else).
  void clear();
  // Marks the entry failed with its code, message and whether a retry may help.
  void mark_failed(std::string_view id, std::string_view code, const std::string& message, bool retryable);
  // The first queued entry of a companion not in `busy`, set to sending; none when no entry
  // is ready.
  std::optional<QueuedTurn> take_ready(const std::set<std::string, std::less<>>& busy);
  // True when a queued entry's companion is not in `busy`.
  bool has_ready(const std::set<std::string, std::less<>>& busy) const;

  // The pass flag: `try_start_pass` sets it and says whether it was clear.
  bool try_start_pass() { return !pass_running_.exchange(true); }
  void end_pass() { pass_running_.exchange(false); }
  // True while a pass runs.
  bool pass_running() const { return pass_running_.load(); }

  // Queued turns that carry outside content (a background task that read the web, an app or
  // another companion queued them), by id.
  void mark_outside_content(std::string_view id);
  bool carries_outside_content(std::string_view id) const;
  // True when a turn of the companion that the worker is running carries outside content.
  // Ids no entry has any more are forgotten. Takes the queue's lock, then the set's.
  bool running_turn_carries_outside_content(std::string_view companion_id);

 private:
  mutable qv::Mutex mu_;
  std::vector<QueuedTurn> entries_ GUARDED_BY(mu_);
  mutable qv::Mutex outside_mu_;  // taken after mu_ when both are held
  std::set<std::string, std::less<>> outside_ GUARDED_BY(outside_mu_);
  std::atomic<bool> pass_running_{false};  // atomic: set and cleared without mu_
};

// The entries the front end sees (`TurnQueue::snapshot`), each as `queued_turn_json`.
OrderedJson queued_turn_list_json(const TurnQueue& queue);

// Removes every entry of the companion, then takes and drops the text waiting for a running
// turn under its id (the two locks one after the other). Returns how many entries went.
std::size_t drop_companion_turns(TurnQueue& queue, ThreadRecords& threads, std::string_view companion_id);

inline constexpr std::string_view kChatQueueChangedEvent = "chat-queue-changed";
void emit_chat_queue_changed(const TurnQueue& queue, ipc::EventSink& events);

// ---- Text waiting for a running turn (thread_access.h keeps it) ----

// Turns the entries named by the items back into queued entries; yields a copy of each found.
std::vector<QueuedTurn> requeue_waiting_entries(TurnQueue& queue, const std::vector<WaitingText>& items);

// ---- The worker ----

// Starts a pass on the app's runtime unless one is running.
void start_turn_queue_worker_once(ChatApp& app);

}  // namespace qv::chat
