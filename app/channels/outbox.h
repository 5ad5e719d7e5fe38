#pragma once
// The outbox: a reply is stored before it is sent and deleted only once the platform took
// it, so a reply survives a failed send or a restart, and an inbound message seen again is
// answered with its stored reply instead of a second turn. Keyed by the connection and the
// platform's identifier of the inbound message.
//
// Thread safety: each operation opens its own store connection; nothing else is shared.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

struct OutboxRow {
  std::string connection_id;
  std::string message_key;
  std::string reply_to;
  std::string message;
  bool operator==(const OutboxRow&) const = default;
};

struct StoredReply {
  std::string reply_to;
  std::string message;
};

// The stored reply of the message, none when there is no row.
Result<std::optional<StoredReply>> outbox_get(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key);
// Keeps the first stored reply of a message: a second put for the key changes nothing.
Result<void> outbox_put(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key, std::string_view reply_to,
                        std::string_view message);
// Deleting a key without a row succeeds.
Result<void> outbox_delete(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key);
// The send of the stored `message` failed after its first `delivered_bytes` went (the pieces
// of a long reply): the row keeps only the rest, so its next send does not repeat them. A
// row that holds another text by now, or none, is left as it is.
Result<void> outbox_keep_rest(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key,
                              std::string_view message, std::size_t delivered_bytes);
// The same on the blocking pool, after `failure`; a store that cannot keep it is logged as
// "{label} reply's sent pieces not recorded: {}", and the whole reply goes again.
Task<void> keep_undelivered_rest(ChannelsState& state, std::string label, std::string connection_id,
                                 std::string message_key, std::string message, const SendError& failure);

inline constexpr std::size_t kRecentKeysKept = 512;

// For platforms without a stable cursor: remembers the key in `recent` (the 512 newest,
// oldest first), saves {"since", "seen"} as the connection's adapter state (the cursor under
// `cursor_key` where the platform names it otherwise), and only then deletes the row. A
// failed save keeps the row.
Result<void> outbox_delete_rt(const ChannelsStore& store, std::vector<std::string>& recent, const OrderedJson& since,
                              std::string_view connection_id, std::string_view message_key,
                              std::string_view cursor_key = "since");

// The platform's send of one reply text to its target.
using ReplySend = std::function<Task<SendResult>(std::string target, std::string text)>;

// The protocol every adapter runs for one inbound message with its platform key: a stored
// reply is sent again instead of a second turn; otherwise the gate runs, its reply (or the
// apology for its failure) is stored, sent, and deleted once the platform took it. Failures
// go to the log and the connection's status.
Task<void> answer_inbound_message(ChannelsState& state, ChannelConnection connection, std::string message_key,
                                  InboundMessage message, ReplySend send);

// Every pending reply an adapter stored for a connection's inbound messages, by message key;
// the replies that wait under keys of their own (`waiting_replies.h`) are not the adapter's.
Result<std::vector<OutboxRow>> outbox_pending(const ChannelsStore& store, std::string_view connection_id);

}  // namespace qv::channels
