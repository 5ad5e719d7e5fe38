#pragma once
// The chat slots: `ChatAbort`, the registry of running chat turns, and the guards a chat turn
// holds while it runs (busy flag, turn-session entry, chat run announcement).
//
// A run record is one slot a chat turn can occupy. `ChatAbort` is the main slot; the
// queued-turn worker makes up to three parallel slots (one per companion) in its runs map.
// Each record has the same shape, so a parallel slot is simply another `ChatAbort`.
//
// Thread safety: the three bytes are atomics read and written without a lock. Every list and
// map has its own mutex, held only while one value is read or changed, never across a
// suspension point and never together with another of them.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::chat {

struct Chat;

inline constexpr std::string_view kCompanionBusy =
    "A companion is already responding. Stop or wait for that conversation first.";

inline constexpr std::string_view kChatRunChangedEvent = "chat-run-changed";

struct ChatAbort {
  ChatAbort() = default;
  ChatAbort(const ChatAbort&) = delete;
  ChatAbort& operator=(const ChatAbort&) = delete;

  // The person asked to stop this slot's turn; a turn's stop signal points here.
  StopSignal stop;
  // A chat path (or another holder through `acquire_chat_run`) holds the slot.
  std::atomic<bool> busy{false};
  // The slot is held by a turn the queued-turn worker started.
  std::atomic<bool> queue_held{false};

  // The slot's running turn: the payload its run announced ({companionId, provider,
  // conversationId, running}), set by `start_chat_run` and cleared by its guard.
  mutable qv::Mutex run_mutex;
  std::optional<OrderedJson> current_run GUARDED_BY(run_mutex);

  // Companion ids whose queued turn is running (main slot or parallel).
  mutable qv::Mutex queue_mutex;
  std::vector<std::string> queue_list GUARDED_BY(queue_mutex);

  // Companion id -> parallel slot of its running queued turn (at most three).
  mutable qv::Mutex runs_mutex;
  std::map<std::string, std::shared_ptr<ChatAbort>> runs GUARDED_BY(runs_mutex);

  // Turns that run outside these slots (a channel chat's reply) by registration number:
  // their state and their own stop signal. They hold no slot, so they never make the
  // desktop chat wait, but a stop of the person or a pause reaches them.
  mutable qv::Mutex outside_mutex;
  std::map<std::uint64_t, std::pair<OrderedJson, std::shared_ptr<StopSignal>>> outside_runs GUARDED_BY(outside_mutex);
  std::uint64_t next_outside GUARDED_BY(outside_mutex) = 0;

  // The stop flags of runs outside these slots (a group discussion) that every stop of the
  // person sets as well. Filled at start before any command is served, then only read; the
  // flags live for the process.
  std::vector<StopSignal*> linked_stops;
};

// True when the main slot's run or any parallel slot's run is marked as running. Changes
// nothing.
bool any_turn_running(const ChatAbort& abort);

// The running-state values of the main run and then of every parallel run, each copied
// under its own lock; empty when nothing runs.
std::vector<OrderedJson> list_running_turns(const ChatAbort& abort);

// The states of the registered outside turns, oldest first.
std::vector<OrderedJson> list_outside_runs(const ChatAbort& abort);

// Raises the stop signal of every registered outside turn; answers how many there were.
std::size_t stop_outside_runs(ChatAbort& abort);

// An outside turn's entry; release (or destruction) removes it.
class OutsideRunGuard {
 public:
  OutsideRunGuard(ChatAbort& abort, std::uint64_t number) : abort_(&abort), number_(number) {}
  OutsideRunGuard(OutsideRunGuard&& other) noexcept : abort_(other.abort_), number_(other.number_) {
    other.abort_ = nullptr;
  }
  OutsideRunGuard& operator=(OutsideRunGuard&&) = delete;
  OutsideRunGuard(const OutsideRunGuard&) = delete;
  ~OutsideRunGuard() { release(); }
  void release();

 private:
  ChatAbort* abort_;
  std::uint64_t number_;
};

// Registers a turn of `companion_id` in `conversation_id` that stops through `stop`.
OutsideRunGuard register_outside_run(ChatAbort& abort, std::string_view companion_id, std::string_view conversation_id,
                                     std::shared_ptr<StopSignal> stop);

// The "companionId" of a running-turn state when it is an object holding a string there.
std::optional<std::string> running_turn_companion_id(const OrderedJson& state);

// Holds a slot's busy byte; releasing (destruction or `release`) stores 0.
class ChatBusyGuard {
 public:
  explicit ChatBusyGuard(std::atomic<bool>& busy) : busy_(&busy) {}
  ChatBusyGuard(ChatBusyGuard&& other) noexcept : busy_(other.busy_) { other.busy_ = nullptr; }
  ChatBusyGuard& operator=(ChatBusyGuard&&) = delete;
  ChatBusyGuard(const ChatBusyGuard&) = delete;
  ~ChatBusyGuard() { release(); }
  void release() {
    if (busy_ != nullptr) busy_->store(false);
    busy_ = nullptr;
  }

 private:
  std::atomic<bool>* busy_;
};

// Sets the slot's busy byte from 0 to 1 in one compare-and-swap; fails with `kCompanionBusy`
// and changes nothing when it was already set.
Result<ChatBusyGuard> try_set_chat_busy(ChatAbort& run);

// Refuses while any turn is running, then claims the main slot's busy byte. Callers clear
// the stop byte themselves after acquiring.
Result<ChatBusyGuard> acquire_chat_run(ChatAbort& abort);

// The thread's entry in `Chat::turn_sessions` for the running turn. Release removes the
// entry only while it still names this guard's conversation.
class TurnSessionGuard {
 public:
  TurnSessionGuard(Chat& chat, std::string thread_key, std::string conversation_id);
  TurnSessionGuard(TurnSessionGuard&& other) noexcept;
  TurnSessionGuard& operator=(TurnSessionGuard&&) = delete;
  TurnSessionGuard(const TurnSessionGuard&) = delete;
  ~TurnSessionGuard();
  void release();

 private:
  Chat* chat_;
  std::string thread_key_;
  std::string conversation_id_;
};

// Sets the thread's running-turn conversation (replacing any) and returns its guard.
TurnSessionGuard register_turn_session(Chat& chat, std::string thread_key, std::string conversation_id);

// The announced chat run of one slot: `start_chat_run` stores its payload as the slot's
// current run and emits `chat-run-changed`; release clears it (while it is still this run's)
// and emits `chat-run-changed` with the same payload and "running" false.
class ChatRunGuard {
 public:
  ChatRunGuard(ChatAbort& run, ipc::EventSink& events, OrderedJson payload);
  ChatRunGuard(ChatRunGuard&& other) noexcept;
  ChatRunGuard& operator=(ChatRunGuard&&) = delete;
  ChatRunGuard(const ChatRunGuard&) = delete;
  ~ChatRunGuard();
  void release();

 private:
  ChatAbort* run_;
  ipc::EventSink* events_;
  OrderedJson payload_;  // as announced: companionId, provider, conversationId, running
};

// Announces the run of `companion_id` on `provider` in conversation `conversation_id` (the
// thread's active conversation, which the caller has looked up).
ChatRunGuard start_chat_run(ChatAbort& run, ipc::EventSink& events, std::string_view companion_id,
                            std::string_view provider, std::string_view conversation_id);

}  // namespace qv::chat
