#pragma once
// The iMessage bridge as a connection runs it: the program the person named, started
// without a shell in a process group of its own (killed, with what it started, when the run
// ends), spoken to in JSON-RPC 2.0 lines. Replies are matched to their calls by id, in any
// order; "message" notifications wait in a queue for the runner; the bridge's last error
// line is kept for the stopped text. The runner subscribes to new messages and answers each
// once (the connection's state {"rowid", "seen"}), each reply through the reply dispatcher,
// which sends through the bridge running under the connection's command. A reply that did
// not go waits with the chat's waiting replies (`waiting_replies.h`), so one chat's trouble
// holds neither the next message nor the bridge.
//
// Thread safety: `ImsgRpc` may be called from any number of coroutines at once (one line is
// written whole before the next; the pending map has its own lock, never held across a
// wait); `ImsgBridges` keeps its map behind its own lock.

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>

#include "app/async/async_mutex.h"
#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::imessage {

inline constexpr std::size_t kImessagePieceChars = 6000;
inline constexpr std::size_t kImessageSeenKept = 200;

class ImsgRpc {
 public:
  explicit ImsgRpc(asio::posix::stream_descriptor in) : in_(std::move(in)) {}
  // The reply's result, or its sentence; "imsg did not answer {} in time." after `limit`.
  Task<Result<Json>> call(std::string method, OrderedJson params, std::chrono::milliseconds limit);
  // The reader hands a reply to its caller; an id nobody waits for is dropped.
  void deliver(std::uint64_t id, Result<Json> outcome);
  // The bridge's output ended: every waiting call fails.
  void close();

 private:
  struct Slot;
  AsyncMutex write_mu_;
  asio::posix::stream_descriptor in_;
  qv::Mutex mu_;
  std::uint64_t next_id_ GUARDED_BY(mu_) = 1;
  bool closed_ GUARDED_BY(mu_) = false;
  std::map<std::uint64_t, std::shared_ptr<Slot>> pending_ GUARDED_BY(mu_);
};

// The running bridges, by the command text they were started with.
class ImsgBridges {
 public:
  void add(const std::string& command, std::shared_ptr<ImsgRpc> rpc);
  // Only when the entry is still this run's.
  void remove(const std::string& command, const std::shared_ptr<ImsgRpc>& rpc);
  std::shared_ptr<ImsgRpc> find(const std::string& command);

 private:
  qv::Mutex mu_;
  std::map<std::string, std::shared_ptr<ImsgRpc>> bridges_ GUARDED_BY(mu_);
};

// "chat:{n}" sends as chat_id n (one leading "+" allowed), anything else as `to`. A send the
// bridge answers with `success` false is refused for good.
Task<SendResult> imessage_send(ImsgRpc& rpc, std::string target, std::string text);

// The key, chat and inbound message of a "message" notification that is answered.
struct ImsgMessage {
  std::string key;
  std::optional<std::uint64_t> rowid;
  InboundMessage inbound;
};
std::optional<ImsgMessage> imessage_message(const Json& params);

Task<Result<void>> run_imessage(std::shared_ptr<ImsgBridges> bridges, TransportPass& pass);

RunnerFrame imessage_frame();

// The check before the program writes into an iMessage chat on its own: the bridge's
// command; without a sender the bridge is not connected.
std::shared_ptr<const ChannelTraits> imessage_traits();

// Enters iMessage's runner and its sender, which share the running bridges.
Result<void> add_imessage_channel(ChannelsState& state);
Result<void> add_imessage_channel(ChannelsState& state, std::shared_ptr<ImsgBridges> bridges);

}  // namespace qv::channels::imessage
