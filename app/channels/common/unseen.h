#pragma once
// The answering road of platforms whose cursor moves only after a whole batch (a sync
// answer, a poll): each message is keyed by the platform's id, and a key joins the
// connection's "seen" list once its reply went out, so a batch fetched again after a
// failure half-way answers only the messages it had not answered yet. A reply is stored in
// the outbox before it is sent; a stored reply goes out again instead of a second turn.
//
// Thread safety: one batch runs at a time per connection; the store calls run on the
// blocking pool.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/connections.h"
#include "app/channels/gate.h"
#include "app/channels/outbox.h"
#include "app/channels/registries.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels {

// What the connection's state says of the batch it is in: its cursor and the keys answered.
struct SeenProgress {
  OrderedJson since;
  std::vector<std::string> seen;
  // The state key the cursor is stored under.
  std::string cursor_key = "since";

  bool has(std::string_view key) const;
};

// {"since", "seen"} of a stored state (the cursor read from `cursor_key`); the seen list keeps
// its text members only.
SeenProgress seen_progress(const OrderedJson& state, std::string_view cursor_key = "since");

// How a message's send ended when it failed: the failure goes back to the caller, or the
// platform refused this reply for good and the message is settled after a log line.
enum class SendFailure { retry, settle };
using SettleTest = std::function<SendFailure(const Error&)>;

// What a failed gate does: the message is answered with the apology and settled, or the
// failure ends the batch with the message unsettled, so it is fetched and tried again.
enum class GateFailed { apologize, retry };

// The reply to the message of `key`: the one the outbox keeps for the key (an earlier try's),
// else the gate's, kept there before it is sent; none when there is no reply or it has no
// target. A failed gate ends the call with its error under `GateFailed::retry`; under
// `apologize` the apology to the chat is the reply, as `answer_unseen_message` says.
Task<GateOutcome> kept_reply(ChannelsState& state, const ChannelConnection& connection, const std::string& key,
                            InboundMessage message, GateFailed gate_failed);

// Answers one message unless its key was seen. A failed turn ends the call with its error
// under `GateFailed::retry`; under `apologize` it is logged as "{label} channel turn failed:
// {}", sets "A message failed; see log" and answers with the apology. A message the gate
// gives no reply is settled too. The error is a failed turn (as above), a failed send (unless
// `settle` says otherwise) or a failed store call; the message is then not settled.
Task<Result<void>> answer_unseen_message(ChannelsState& state, const ChannelConnection& connection,
                                         SeenProgress& progress, std::string key, InboundMessage message,
                                         ReplySend send, GateFailed gate_failed, SettleTest settle = {});

// Saves {"since", "seen"} with a new cursor, once a batch is done.
Task<Result<void>> save_progress(ChannelsState& state, std::string connection_id, const SeenProgress& progress);

// The text in pieces of at most `chars` characters, cut wherever they fall; none for "".
std::vector<std::string> text_pieces(std::string_view text, std::size_t chars);

}  // namespace qv::channels
