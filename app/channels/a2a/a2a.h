#pragma once
// The A2A agent server: other AI agents reach a companion over the Agent2Agent protocol,
// JSON-RPC 2.0 on the connection's route of the inbound server, with an Agent Card for
// discovery. Both the 0.3 method names (message/send ...) and the 1.0 names (SendMessage ...)
// are served. Each new message is one turn through the message gate, answered as a finished
// task in the same request (one server-sent event for a stream); tasks are kept in memory so
// a repeated message id (once its turn ended) and `tasks/get` of the caller that sent it find
// them again. Nothing is delivered later. A turn that failed, also one whose model provider
// failed, answers a failed task.
//
// Thread safety: the task store is kept in the channel state, behind its own lock, held only for one
// lookup or one insert; every turn runs in a task of its own and owns copies of what it uses.

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::channels::a2a {

inline constexpr std::size_t kA2aStoredTasks = 200;
inline constexpr std::string_view kA2aStateWorking = "TASK_STATE_WORKING";
inline constexpr std::string_view kA2aStateCompleted = "TASK_STATE_COMPLETED";
inline constexpr std::string_view kA2aStateFailed = "TASK_STATE_FAILED";

// The `peer_tokens` secret read as name=token (or name:token) pairs, separated by commas,
// semicolons or line feeds; names pass the agent name filter, and pieces without a name or a
// token are left out.
std::vector<std::pair<std::string, std::string>> parse_a2a_peer_tokens(std::string_view text);

// The tasks of every a2a connection, oldest first, at most `kA2aStoredTasks`.
class A2aTasks {
 public:
  struct Entry {
    std::string connection_id;
    std::string identity;
    std::string message_key;  // empty for a message without a messageId
    OrderedJson task;
  };
  // Replaces every entry of the same task id, then drops the oldest past the bound.
  void store(Entry entry) EXCLUDES(mu_);
  // A copy of the task recorded for exactly this connection, caller and task id.
  std::optional<OrderedJson> find_task(std::string_view connection_id, std::string_view identity,
                                       std::string_view task_id) const EXCLUDES(mu_);
  // None for an empty key.
  std::optional<OrderedJson> find_by_message_key(std::string_view connection_id,
                                                 std::string_view message_key) const EXCLUDES(mu_);

 private:
  mutable qv::Mutex mu_;
  std::deque<Entry> entries_ GUARDED_BY(mu_);
};

// The channel state's store, made on first use.
A2aTasks& a2a_tasks(ChannelsState& state);

// Letters and digits of any script, " ", "-", ".", "@" and "_", at most 64 kept, trimmed.
std::string sanitize_agent_name(std::string_view text);

// The card served at "/.well-known/agent-card.json" for the companion `name` at `endpoint`.
OrderedJson a2a_agent_card(std::string_view name, std::string_view endpoint);

// A task of `state`; a non-empty `text` becomes its status message (and, when completed, its
// one artifact). `now_ms` stamps its status.
OrderedJson a2a_task(std::string_view id, std::string_view context_id, std::string_view state, std::string_view text,
                     std::int64_t now_ms);

// The text parts of a message joined by "\n" ("[data]\n" and the JSON of a data part), trimmed.
std::string a2a_message_text(const OrderedJson& message);

// The caller's own name from the metadata of the message, then of the params; none without one.
std::optional<std::string> a2a_sender_name(const OrderedJson& params);

// "2026-01-02T03:04:05.678Z".
std::string utc_millis_text(std::int64_t unix_ms);

RunnerFrame a2a_frame();
Task<Result<void>> run_a2a(TransportPass& pass);

// An agent gets its answers inside its own request; nothing reaches it later.
std::shared_ptr<const ChannelTraits> a2a_traits();

// Enters the A2A runner.
Result<void> add_a2a_channel(ChannelsState& state);

}  // namespace qv::channels::a2a
