#pragma once
// The live registries of the channel connections, all held by `ChannelsState`, the area's
// managed state: each connection's status text, the texts a running adapter publishes for
// the settings page, the latest urgency of its messages, its running runner with the
// runner's generation, its webhook route, the runner catalogue by provider, the turn lock of
// every chat that has been busy, and which chats' waiting replies are being sent. Nothing
// here is saved; runners and the outbox rebuild it.
//
// Thread safety: every member may be called from any thread. Each registry has its own
// lock, held for one map operation. Only the connection listing nests them: it holds the
// status lock while it takes the display lock and then the priority lock, never the other
// way round. No registry lock is held across a store call, a network call or a turn.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/async/stop_signal.h"
#include "app/channels/adapter_states.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/net/token_cache.h"
#include "app/channels/senders.h"
#include "app/channels/services.h"
#include "app/channels/settings_check.h"
#include "app/channels/store.h"
#include "app/channels/traits.h"
#include "app/channels/web/webhook_state.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/settings/credentials.h"

namespace qv::channels {

class ChannelsState;

// ---- status, display, priority -------------------------------------------------------------

// A start that leaves no runner running settles the status ("Off", "Needs setup", removal):
// a stopped runner still finishing its last step must not write over it. Runners and
// senders write through `report`, which a settled connection ignores until the next start
// with a runner opens it again.
class ChannelStatusRegistry {
 public:
  void set(std::string_view id, std::string_view text);
  // The start's own word: a runner is about to run (`open`), or none runs (`settle`).
  void open(std::string_view id, std::string_view text);
  void settle(std::string_view id, std::string_view text);
  // A runner's or sender's status; dropped while the connection is settled.
  void report(std::string_view id, std::string_view text);
  // `report` decided on the text showing now (none when unset), in the same hold of the lock,
  // so no other text can come between the look and the write.
  void report_if(std::string_view id, std::string_view text,
                 const std::function<bool(const std::optional<std::string>&)>& replaces);
  // A reply that did not go shows its sentence until a later reply of the connection goes
  // (`clear_failure`), which puts back the text the sentence replaced, unless another came since.
  void report_failure(std::string_view id, std::string_view text);
  void clear_failure(std::string_view id);
  void remove(std::string_view id);
  // Removes the entry and settles the connection: it is gone, or no longer runs.
  void retire(std::string_view id);
  std::optional<std::string> get(std::string_view id) const;
  // Runs `fn` with a lookup of the entries while holding the lock (the listing).
  void hold(const std::function<void(const std::function<std::optional<std::string>(std::string_view)>&)>& fn) const;

 private:
  struct ShownFailure {
    std::string text;
    std::optional<std::string> replaced;
  };
  void forget_failure(std::string_view id) REQUIRES(mu_);

  mutable qv::Mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_ GUARDED_BY(mu_);
  std::set<std::string, std::less<>> settled_ GUARDED_BY(mu_);
  std::map<std::string, ShownFailure, std::less<>> failures_ GUARDED_BY(mu_);
};

struct ChannelDisplay {
  std::optional<std::string> endpoint;
  std::optional<std::string> qr;  // a pairing or sign-in link shown as a QR code
  std::optional<std::string> note;
  bool operator==(const ChannelDisplay&) const = default;
};

class ChannelDisplayRegistry {
 public:
  // Sets the QR payload and the note (replacing older ones); the endpoint stays.
  void set(std::string_view id, std::optional<std::string> qr, std::optional<std::string> note);
  void set_endpoint(std::string_view id, std::optional<std::string> endpoint);
  void remove(std::string_view id);
  std::optional<ChannelDisplay> get(std::string_view id) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, ChannelDisplay, std::less<>> entries_ GUARDED_BY(mu_);
};

class ChannelPriorityRegistry {
 public:
  void set(std::string_view id, std::string_view text);
  void remove(std::string_view id);
  std::optional<std::string> get(std::string_view id) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::string, std::less<>> entries_ GUARDED_BY(mu_);
};

// ---- runners -------------------------------------------------------------------------------

// What a runner is given: the area's state, the runtime it runs on, its connection and
// generation, and the signal a newer start or a removal raises to stop it.
struct RunnerContext {
  ChannelsState* channels = nullptr;
  AsyncRuntime* runtime = nullptr;
  std::string provider;
  std::string connection_id;
  std::uint64_t generation = 0;
  std::shared_ptr<const StopSignal> stop;
};

// The runner of one provider: keeps the connection alive until it ends or is stopped.
using ChannelRunner = std::function<Task<void>(RunnerContext)>;

// The runners by provider id. Filled at start, before the first connection starts;
// read-only afterwards.
class RunnerCatalogue {
 public:
  // Refuses a second runner for the same provider.
  Result<void> add(std::string provider, ChannelRunner runner);
  // The provider's runner, or null when none exists.
  const ChannelRunner* find(std::string_view provider) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, ChannelRunner, std::less<>> runners_ GUARDED_BY(mu_);
};

// A started runner: stopping it cancels the operation the runner awaits, at once.
class RunnerTask {
 public:
  RunnerTask() : stop_(std::make_shared<StopSignal>()) {}
  void cancel() { stop_->request(); }
  bool cancelled() const { return stop_->requested(); }
  std::shared_ptr<const StopSignal> stop_flag() const { return stop_; }

 private:
  std::shared_ptr<StopSignal> stop_;
};

struct ChannelRunnerEntry {
  std::uint64_t generation = 0;
  std::shared_ptr<RunnerTask> task;
};

class ChannelRunnerRegistry {
 public:
  // The next generation: 1 for the first start of the process.
  std::uint64_t next_generation() { return generation_.fetch_add(1) + 1; }
  // Removes and gives the connection's entry.
  std::optional<ChannelRunnerEntry> take(std::string_view id);
  // Enters the entry and gives the one it replaced.
  std::optional<ChannelRunnerEntry> insert(std::string_view id, ChannelRunnerEntry entry);
  // Removes the entry only when it carries `generation` (a runner ending by itself).
  bool unregister(std::string_view id, std::uint64_t generation);
  std::optional<std::uint64_t> generation_of(std::string_view id) const;

 private:
  std::atomic<std::uint64_t> generation_{0};
  mutable qv::Mutex mu_;
  std::map<std::string, ChannelRunnerEntry, std::less<>> entries_ GUARDED_BY(mu_);
};

// ---- busy chats ------------------------------------------------------------------------------

// One turn at a time in a chat: a lock that coroutines await, served in arrival order.
class TurnLock : public std::enable_shared_from_this<TurnLock> {
 public:
  class Held {
   public:
    Held() = default;
    explicit Held(std::shared_ptr<TurnLock> lock) : lock_(std::move(lock)) {}
    Held(Held&&) noexcept = default;
    Held& operator=(Held&& other) noexcept {
      release();
      lock_ = std::move(other.lock_);
      return *this;
    }
    ~Held() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    std::shared_ptr<TurnLock> lock_;
  };

  // A place in the line, taken at once: its holder may await other work first and still gets
  // the lock in the order the places were taken. A place given up before its wait ends leaves
  // the line, or passes the lock on when the lock had already come to it.
  class Place {
   public:
    Place() = default;
    Place(Place&& other) noexcept = default;
    Place& operator=(Place&& other) noexcept {
      leave();
      lock_ = std::move(other.lock_);
      turn_ = std::move(other.turn_);
      return *this;
    }
    ~Place() { leave(); }
    // Waits until the lock comes to this place; the result releases it when it goes.
    Task<Held> wait();

   private:
    friend class TurnLock;
    Place(std::shared_ptr<TurnLock> lock, std::shared_ptr<StopSignal> turn)
        : lock_(std::move(lock)), turn_(std::move(turn)) {}
    void leave();
    std::shared_ptr<TurnLock> lock_;
    std::shared_ptr<StopSignal> turn_;  // null when the lock was free at once
  };

  // Takes the next place in the line. Never waits.
  Place join();
  // Waits for the lock; the result releases it when it goes.
  Task<Held> lock();
  // The lock when it is free now, else none.
  std::optional<Held> try_lock();
  // How many wait for it.
  std::size_t queued();

 private:
  void unlock();
  qv::Mutex mu_;
  bool held_ GUARDED_BY(mu_) = false;
  std::deque<std::shared_ptr<StopSignal>> waiters_ GUARDED_BY(mu_);
};

struct BusyChat {
  std::string running_request;
  std::shared_ptr<TurnLock> turn_lock = std::make_shared<TurnLock>();
  std::shared_ptr<StopSignal> stop;  // present while a turn of the chat runs; raised by a stop
  std::uint64_t stop_count = 0;
  std::uint64_t waiting = 0;
};

// The busy-chat key: connection id, U+001F, chat key.
std::string busy_chat_key(std::string_view connection_id, std::string_view chat_key);

class BusyChatRegistry {
 public:
  // A handle to the chat's turn lock, the entry made when missing. Never waits.
  std::shared_ptr<TurnLock> chat_lock(std::string_view connection_id, std::string_view chat_key);
  // Runs `fn` on the entry (null when none) under the registry's lock.
  void with_entry(std::string_view key, const std::function<void(BusyChat*)>& fn);

 private:
  qv::Mutex mu_;
  std::map<std::string, BusyChat, std::less<>> chats_ GUARDED_BY(mu_);
};

// Messages whose turn a task of this run holds (`follow_ups.h`), by connection and turn key:
// a connection's start takes up only the stored ones nobody holds.
class PendingTurnRegistry {
 public:
  // False when a task already holds it.
  bool claim(std::string_view connection_id, std::string_view turn_key);
  void release(std::string_view connection_id, std::string_view turn_key);

 private:
  qv::Mutex mu_;
  std::set<std::pair<std::string, std::string>, std::less<>> held_ GUARDED_BY(mu_);
};

// ---- running replies ---------------------------------------------------------------------------

// The chat a conversation's running reply answers.
struct ReplyChat {
  std::string connection_id;
  std::string chat_key;
  bool guest = false;
  bool operator==(const ReplyChat&) const = default;
};

// The channel replies running now, by thread key, and whether each chat's latest reply was
// a guest's; `approve.h` registers and reads them.
struct ChannelReplyRegistry {
  struct Running {
    ReplyChat chat;
    std::uint64_t serial = 0;
  };
  qv::Mutex mu;
  std::map<std::string, Running, std::less<>> by_thread GUARDED_BY(mu);
  // By connection id and chat key.
  std::map<std::pair<std::string, std::string>, bool> guest_chats GUARDED_BY(mu);
  // The serials of the replies still running, a replaced registration's included.
  std::set<std::uint64_t> live GUARDED_BY(mu);
  std::atomic<std::uint64_t> serials{0};
};

// ---- approval cards with buttons -------------------------------------------------------------

// An approval card posted with answer buttons: the chat that shows it, the card's message id
// on the platform, and the serial of the running reply that asked (0: a background run's).
struct PendingChannelApproval {
  std::string connection_id;
  std::string chat_key;
  std::int64_t message_id = 0;
  std::uint64_t reply = 0;
  bool operator==(const PendingChannelApproval&) const = default;
};

// The cards with buttons still waiting, by approval request id. A press checks its card here;
// the approval's end takes the entry once, to take the buttons off the card.
class PendingChannelApprovals {
 public:
  // A second card of the same request replaces the first.
  void put(std::string request_id, PendingChannelApproval card);
  std::optional<PendingChannelApproval> find(std::string_view request_id) const;
  std::optional<PendingChannelApproval> take(std::string_view request_id);
  // Takes every card that the reply with this serial asked for.
  std::vector<PendingChannelApproval> take_of_reply(std::uint64_t reply);
  // The request ids of the cards shown in the chat.
  std::vector<std::string> ids_in_chat(std::string_view connection_id, std::string_view chat_key) const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, PendingChannelApproval, std::less<>> cards_ GUARDED_BY(mu_);
};

// ---- follow-ups and the web chat ------------------------------------------------------------

// Texts offered to running turns, by conversation key, with the ids the turns took and the
// conversations for which a new request waits.
class SteerRegistry {
 public:
  std::uint64_t next_id() { return next_.fetch_add(1) + 1; }
  void offer(std::string_view conversation, std::uint64_t id, std::string text);
  // The running turn's take at a safe point: the offered texts, oldest first; their ids
  // count as consumed.
  std::vector<std::pair<std::uint64_t, std::string>> take(std::string_view conversation);
  // True (and forgotten) when a turn took the id.
  bool consumed(std::uint64_t id);
  // Drops the offer of `id` that no turn took.
  void withdraw(std::string_view conversation, std::uint64_t id);
  std::vector<std::pair<std::uint64_t, std::string>> offered(std::string_view conversation) const;

  void mark_waiting(std::string_view conversation);
  void clear_waiting(std::string_view conversation);
  bool waiting(std::string_view conversation) const;

  // Raised when the next text is offered or the next new request marked waiting for the
  // conversation; every watch of it until then shares the signal. Take it before looking at
  // what waits, so nothing that arrives in between is missed.
  std::shared_ptr<StopSignal> next_message(std::string_view conversation);

 private:
  void raise_next_message(std::string_view conversation);

  std::atomic<std::uint64_t> next_{0};
  mutable qv::Mutex pending_mu_;
  std::map<std::string, std::vector<std::pair<std::uint64_t, std::string>>, std::less<>> pending_
      GUARDED_BY(pending_mu_);
  mutable qv::Mutex consumed_mu_;
  std::set<std::uint64_t> consumed_ GUARDED_BY(consumed_mu_);
  mutable qv::Mutex waiting_mu_;
  std::set<std::string, std::less<>> waiting_ GUARDED_BY(waiting_mu_);
  qv::Mutex arrivals_mu_;
  // Held by the watches alone: a signal no watch awaits any more lapses.
  std::map<std::string, std::weak_ptr<StopSignal>, std::less<>> arrivals_ GUARDED_BY(arrivals_mu_);
};

// The chats whose own-initiative replies (follow-up answers, background reports) are being
// sent from the outbox: one sender per chat at a time, so a chat's replies go in the order
// they were stored, and how many of each chat's replies wait after a failed send.
class WaitingReplyRegistry {
 public:
  // Notes one more reply stored for the chat. True when no sender works on the chat: the
  // caller is its sender from now on.
  bool stored(std::string_view connection_id, std::string_view chat_key);
  // How many replies were stored for the chat so far; a sender reads it before it lists.
  std::uint64_t arrivals(std::string_view connection_id, std::string_view chat_key) const;
  // The sender's end after a pass that left nothing: true (the chat has no sender now) when
  // no reply was stored since `seen`; false, and it stays the sender, otherwise.
  bool release(std::string_view connection_id, std::string_view chat_key, std::uint64_t seen);
  // The sender gives up until the next start or the next reply (its connection is off).
  void abandon(std::string_view connection_id, std::string_view chat_key);
  // Replies of the chat that wait after a failed send.
  void set_waiting(std::string_view connection_id, std::string_view chat_key, std::size_t count);
  // Notes one more failed try of the chat's reply `message_key` (the first reply its sender
  // works on); how many tries that reply has had in this process.
  std::uint32_t tried(std::string_view connection_id, std::string_view chat_key, std::string_view message_key);
  // The waiting replies of every connection that has any, by connection id.
  std::map<std::string, std::size_t, std::less<>> waiting_by_connection() const;

 private:
  struct Chat {
    bool sending = false;
    std::uint64_t arrivals = 0;
    std::size_t waiting = 0;
    std::string trying;  // the reply whose tries `tries` counts
    std::uint32_t tries = 0;
  };
  mutable qv::Mutex mu_;
  std::map<std::pair<std::string, std::string>, Chat, std::less<>> chats_ GUARDED_BY(mu_);
};

// The replies waiting for web chat visitors: at most 200 visitors and 20 texts each.
class WebchatOutbox {
 public:
  static constexpr std::size_t kMaxVisitors = 200;
  static constexpr std::size_t kMaxTexts = 20;
  void queue(std::string_view visitor, std::string text);
  // Removes the visitor's entry and gives its texts, oldest first.
  std::vector<std::string> take(std::string_view visitor);
  std::size_t visitors() const;

 private:
  mutable qv::Mutex mu_;
  std::map<std::string, std::deque<std::string>, std::less<>> queues_ GUARDED_BY(mu_);
};

// ---- the area's state ------------------------------------------------------------------------

class ChannelsState {
 public:
  // `runtime` runs the runners; without one no runner can start. The connections' secrets
  // live in `credentials`.
  explicit ChannelsState(AsyncRuntime* runtime = nullptr, settings::Credentials credentials = settings::Credentials())
      : runtime_(runtime), credentials_(std::move(credentials)) {}

  AsyncRuntime* runtime() const { return runtime_; }
  const settings::Credentials& credentials() const { return credentials_; }

  // This program's channels.db: its set-up lock and its pool of connections.
  ChannelsStore store;
  ChannelStatusRegistry status;
  ChannelDisplayRegistry display;
  ChannelPriorityRegistry priority;
  ChannelRunnerRegistry runners;
  RunnerCatalogue runner_catalogue;
  ProbeCatalogue probes;  // filled at start with the runners; read-only afterwards
  BusyChatRegistry busy_chats;
  ChannelReplyRegistry replies;
  SteerRegistry steers;
  PendingTurnRegistry pending_turns;
  WebchatOutbox webchat_outbox;
  WaitingReplyRegistry waiting_replies;
  PendingChannelApprovals approval_cards;
  ChannelSenderCatalogue senders;
  ChannelTraitsCatalogue traits;  // filled at start with the senders; read-only afterwards
  IngressServer ingress{*this};
  web::WebhookState webhook;
  // The adapters' access tokens, shared by runners and settings checks.
  AccessTokenCache tokens;
  // The adapters' own registries (sessions, seen lists, reply references), one of each type.
  AdapterStates adapters;
  // Filled by the program before the first runner starts; read-only afterwards.
  ChannelServices services;

  // Serialises the starts of one connection, so a start never interleaves with another of
  // the same id. Held across the whole start; never across a runner.
  std::shared_ptr<std::mutex> start_lock(std::string_view id);

  // Serialises channel saves: held across one save's checks and writes of its row and
  // secrets, so two saves write one after the other.
  std::mutex save_writes;

 private:
  AsyncRuntime* runtime_;
  const settings::Credentials credentials_;
  qv::Mutex start_locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> start_locks_ GUARDED_BY(start_locks_mu_);
};

}  // namespace qv::channels
