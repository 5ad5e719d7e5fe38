#pragma once
// A relay connection: this program as one gateway of a relay connector, dialling out over
// one WebSocket that proves itself with an HMAC token of the gateway secret (pasted, or
// provisioned once with an identity token and kept as the connection's `_session`). Turns
// the connector forwards are answered one at a time by a worker beside the session; replies
// leave as `outbound` frames cut to the connector's length, each piece confirmed.
//
// Thread safety: the live gateways are one registry behind its lock, keyed by connection id,
// so replies from elsewhere reach their own connection's socket; each link's pending
// results and limits have their own lock, held for one lookup or change. Only the session's
// writer task writes to the socket.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/registries.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::relay {

inline constexpr std::string_view kRelayRefused = "The relay connector refused this gateway.";
inline constexpr std::string_view kRelayNotConnected = "The relay connector is not connected.";
inline constexpr std::size_t kRelayQueueFrames = 64;
inline constexpr std::size_t kRelayKept = 500;

// The connector's socket address ("wss://host/relay"), or the sentence that asks for one.
Result<std::string> relay_socket_url(std::string_view configured);
// "https://host" of "wss://host/relay".
std::string relay_http_base(std::string_view socket_url);
std::string relay_gateway_id(const ChannelSettings& settings);
struct RelayIdentity {
  std::string platform;  // lower case
  std::string bot_id;
};
RelayIdentity relay_identity(const ChannelSettings& settings);

struct RelayLimits {
  std::size_t max = 4096;
  bool utf16 = false;
};
RelayLimits relay_limits(const OrderedJson& descriptor);
// The text in chunks of at most `max` units; none for "".
std::vector<std::string> relay_chunks(std::string_view text, RelayLimits limits);
// base64url("{gateway}:{expiry}:{hex hmac}") with expiry = now + 300.
std::string relay_upgrade_token(std::string_view gateway, std::string_view secret, std::int64_t now);

struct RelayTarget {
  std::string platform;
  std::string chat_id;
  std::optional<std::string> thread_id;
  std::optional<std::string> scope_id;
  std::optional<std::string> user_id;
};
std::string relay_chat_key(std::string_view platform, std::string_view chat_id,
                           const std::optional<std::string>& thread_id);
std::optional<RelayTarget> relay_reply_target(const OrderedJson& entry);
OrderedJson relay_target_json(const RelayTarget& target);

// A bounded queue of frame texts. A closed queue takes nothing and gives out what it holds.
class FrameQueue {
 public:
  explicit FrameQueue(std::size_t capacity) : capacity_(capacity) {}
  // Waits for room; false once closed.
  Task<bool> push(std::string frame);
  // False when full or closed.
  bool try_push(std::string frame) EXCLUDES(mu_);
  // The next frame; none once closed and empty.
  Task<std::optional<std::string>> pop();
  void close() EXCLUDES(mu_);

 private:
  std::optional<std::string> take(bool& closed) EXCLUDES(mu_);
  const std::size_t capacity_;
  Mutex mu_;
  std::deque<std::string> frames_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
  StopSignal items_;
  StopSignal room_;
};

// The live session of a connection, as replies from elsewhere find it.
class RelayLink {
 public:
  RelayLink(std::string connection_id, std::string bot_id, std::shared_ptr<FrameQueue> writer)
      : connection_id_(std::move(connection_id)), bot_id_(std::move(bot_id)), writer_(std::move(writer)) {}
  const std::string& connection_id() const { return connection_id_; }
  const std::string& bot_id() const { return bot_id_; }
  FrameQueue& writer() { return *writer_; }

  RelayLimits limits() const EXCLUDES(mu_);
  void set_limits(RelayLimits limits) EXCLUDES(mu_);

  struct Waiter {
    StopSignal done;
    std::optional<OrderedJson> result;  // set before `done`; none when the session ended
  };
  std::shared_ptr<Waiter> expect(const std::string& request_id) EXCLUDES(mu_);
  void forget(const std::string& request_id) EXCLUDES(mu_);
  // Hands a result to its waiter; an unknown id is dropped.
  void deliver(const std::string& request_id, OrderedJson result) EXCLUDES(mu_);
  // The session ended: every waiter learns it.
  void drop_all() EXCLUDES(mu_);

 private:
  const std::string connection_id_;
  const std::string bot_id_;
  const std::shared_ptr<FrameQueue> writer_;
  mutable Mutex mu_;
  RelayLimits limits_ GUARDED_BY(mu_);
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> pending_ GUARDED_BY(mu_);
};

// The live gateways, by connection id.
class RelayGateways {
 public:
  void put(const std::shared_ptr<RelayLink>& link) EXCLUDES(mu_);
  // Only when the entry is still this link.
  void remove(const std::shared_ptr<RelayLink>& link) EXCLUDES(mu_);
  std::shared_ptr<RelayLink> find(std::string_view connection_id) const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<RelayLink>, std::less<>> links_ GUARDED_BY(mu_);
};
// The links of the channel state.
RelayGateways& relay_gateways(ChannelsState& state);

// Sends the text in confirmed chunks; `reply_to` goes with the first only.
Task<SendResult> relay_send(std::shared_ptr<RelayLink> link, RelayTarget target, std::optional<std::string> reply_to,
                            std::string text, std::chrono::milliseconds confirm_limit = std::chrono::seconds(30));

// The reply dispatcher's delivery to a relay chat of this connection.
Task<SendResult> relay_deliver(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                               std::string chat_key, std::string text);

// How a session ended: a failure, or a refusal of the gateway's token.
struct RelaySessionEnd {
  std::optional<std::string> failure;
  bool described = false;
  bool expired = false;
};

// The secret for this session: pasted, provisioned before (also when the state that names it
// was never written), or provisioned now. Blocks on the store for none of it: call from a task.
struct RelaySecret {
  std::string secret;
  std::string gateway;
};
Task<Result<RelaySecret>> relay_secret(ChannelsState& state, const ChannelConnection& connection,
                                       const ChannelSettings& settings, std::string socket_url);

// How often a session pings the connector, and how long it waits without any receipt (a
// frame, a ping or a pong) before it gives the connector up.
struct RelayTimes {
  std::chrono::milliseconds tick{30'000};
  std::chrono::milliseconds silence{90'000};
};
Task<RelaySessionEnd> relay_gateway(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                    RelayTimes times = {});

// The connection's loop around its sessions, with the re-dial rules of refused tokens.
Task<void> relay_runner(RunnerContext context);

// Enters the relay runner and its sender.
Result<void> add_relay_channel(ChannelsState& state);

}  // namespace qv::channels::relay
