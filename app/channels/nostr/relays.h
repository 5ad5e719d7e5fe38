#pragma once
// The relay side of a Nostr connection: publishing one event on a fresh socket per relay and
// waiting for its "OK", sending a text as encrypted direct messages, and one long-lived
// subscription per relay that puts the events it receives on a bounded queue.
//
// Thread safety: the queue and the shared record may be used from any thread; a socket
// belongs to the task that opened it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/channels/nostr/nostr.h"
#include "app/channels/registries.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::nostr {

inline constexpr std::string_view kNostrSubscription = "quonvelli-dm";
inline constexpr std::string_view kNostrConnecting = "Connecting to the Nostr relays";
inline constexpr std::string_view kNostrReconnecting = "Reconnecting to the Nostr relays";

// What the relay tasks of one run share with its inbound loop.
struct NostrRelayShared {
  ChannelsState& state;
  std::string connection_id;
  std::string public_hex;
  std::atomic<std::uint64_t> cursor;
  std::atomic<int> connected{0};
  std::uint64_t floor = 0;

  NostrRelayShared(ChannelsState& s, std::string id, std::string key, std::uint64_t at, std::uint64_t from)
      : state(s), connection_id(std::move(id)), public_hex(std::move(key)), cursor(at), floor(from) {}
};

// The events the relays delivered, at most 256 waiting; a full queue makes the relays wait.
class NostrEventQueue {
 public:
  static constexpr std::size_t kCapacity = 256;
  // False once the queue is closed.
  Task<bool> push(OrderedJson event);
  std::optional<OrderedJson> take();
  // Until an event may be waiting, or the queue closed.
  Task<void> wait();
  void close();
  bool closed() const { return closed_signal_.requested(); }
  const StopSignal& closed_signal() const { return closed_signal_; }

 private:
  Mutex mu_;
  std::deque<OrderedJson> events_ GUARDED_BY(mu_);
  StopSignal arrived_;
  StopSignal room_;
  StopSignal closed_signal_;
};

// ["REQ", "quonvelli-dm", {"kinds": [4], "#p": [key], "since": since}].
OrderedJson nostr_subscription(std::string_view public_hex, std::uint64_t since);
// The larger of cursor - 120 (not below 0) and the floor.
std::uint64_t nostr_since(std::uint64_t cursor, std::uint64_t floor);

// One event to one relay, settled by its "OK" within 10 seconds (or `limit`). A refusal whose
// reason begins "invalid:", "blocked:", "restricted:" or "pow:" stands; any other ("rate-limited:",
// "error:", none) passes.
Task<SendResult> nostr_publish(std::string relay, OrderedJson event);
Task<SendResult> nostr_publish(std::string relay, OrderedJson event, std::chrono::milliseconds limit);
// The text as kind-4 events of at most 4000 characters each; every piece must be taken by at
// least one relay, and a piece every relay refused for good is refused for good. `now` gives
// each piece its created_at.
Task<SendResult> nostr_send(NostrKeys keys, std::vector<std::string> relays, std::string recipient_hex,
                            std::string text, std::function<std::uint64_t()> now);

// One relay's subscription, reconnected after 2, 4, … 60 seconds until the queue closes.
Task<void> nostr_relay_task(std::string relay, std::shared_ptr<NostrRelayShared> shared,
                            std::shared_ptr<NostrEventQueue> queue);
// A task for every relay at once; ends when all of them have.
Task<void> nostr_relay_fanout(std::vector<std::string> relays, std::shared_ptr<NostrRelayShared> shared,
                              std::shared_ptr<NostrEventQueue> queue);

}  // namespace qv::channels::nostr
