#pragma once
// The running CLI chat turns by bridge token, so that the relay can hand a turn the MCP
// requests its engine program sends through the hook program. A turn registers its token
// with the sending side of its request queue; each request carries a one-shot reply that
// the relay connection waits on.
//
// Thread safety: the registry holds its lock only for one map operation; queues and replies
// may be used from any thread and any executor.

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/mutex.h"

namespace qv::coding {

inline constexpr std::size_t kBridgeQueueRoom = 8;
inline constexpr std::string_view kCliTurnEnded = "This Quonvelli turn has ended.";

struct ReplySlot;
struct RequestChannel;

// The one-shot answer to a bridge request: the first `answer` or `fail` counts. Dropped
// without either, the asker hears that the turn has ended.
class BridgeReply {
 public:
  BridgeReply() = default;  // answers nobody
  explicit BridgeReply(std::shared_ptr<ReplySlot> slot);
  BridgeReply(BridgeReply&&) noexcept = default;
  BridgeReply& operator=(BridgeReply&&) noexcept;
  ~BridgeReply();
  void answer(OrderedJson result);  // its members keep their order on the wire
  void fail(std::string error);

 private:
  void close();
  std::shared_ptr<ReplySlot> slot_;
};

struct BridgeRequest {
  std::string method;
  Json params;
  BridgeReply reply;
};

// The sending side of a turn's request queue; copies share the queue.
class CliTurnSender {
 public:
  // Waits while the queue is full; false once the turn closed its queue.
  Task<bool> send(BridgeRequest request) const;

 private:
  friend class CliTurnQueue;
  explicit CliTurnSender(std::shared_ptr<RequestChannel> channel) : channel_(std::move(channel)) {}
  std::shared_ptr<RequestChannel> channel_;
};

// The turn's receiving side, room for `kBridgeQueueRoom` requests. Destroying it closes the
// queue and answers what still waits in it as ended.
class CliTurnQueue {
 public:
  CliTurnQueue();
  ~CliTurnQueue();
  CliTurnQueue(const CliTurnQueue&) = delete;
  CliTurnQueue& operator=(const CliTurnQueue&) = delete;

  CliTurnSender sender() const { return CliTurnSender(channel_); }
  // The next request; none once the queue is closed.
  Task<std::optional<BridgeRequest>> next();
  void close();

 private:
  std::shared_ptr<RequestChannel> channel_;
};

struct CliTurnEntry {
  std::optional<std::filesystem::path> token_file;  // taken out by the turn's first request
  CliTurnSender requests;
};

class CliTurnRegistry {
 public:
  // Replaces an entry of the same token; the empty token is never registered.
  void insert(std::string token, CliTurnEntry entry) EXCLUDES(mu_);
  struct Found {
    CliTurnSender requests;
    std::optional<std::filesystem::path> token_file;
  };
  // A copy of the turn's sender, and its token file the first time; none for no such turn.
  std::optional<Found> take(std::string_view token) EXCLUDES(mu_);
  void remove(std::string_view token) EXCLUDES(mu_);

 private:
  Mutex mu_;
  std::map<std::string, CliTurnEntry, std::less<>> turns_ GUARDED_BY(mu_);
};

// 24 random bytes as 48 lower-case hex digits.
std::string new_bridge_token();

// Hands one bridge request to the turn `token` names and waits for its answer, without a
// time limit: {"result": value} or {"error": text}; {"error": "This Quonvelli turn has ended."}
// when no such turn runs, its queue is closed or it dropped the request. The turn's token file
// goes with its first request.
Task<OrderedJson> ask_cli_turn(CliTurnRegistry& registry, std::string token, std::string method, Json params);

// Held by every CLI request from the creation of its turn folder to its end: removes the
// turn's registry entry (none for the empty key of one-shot requests) and the folder.
class CliTurnGuard {
 public:
  CliTurnGuard(CliTurnRegistry* registry, std::string key, std::filesystem::path folder);
  ~CliTurnGuard();
  CliTurnGuard(const CliTurnGuard&) = delete;
  CliTurnGuard& operator=(const CliTurnGuard&) = delete;
  const std::string& key() const { return key_; }
  const std::filesystem::path& folder() const { return folder_; }

 private:
  CliTurnRegistry* registry_;
  std::string key_;
  std::filesystem::path folder_;
};

}  // namespace qv::coding
