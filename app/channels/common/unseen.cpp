/*
 * Answers a message once even when it is offered again after a failed attempt. A key not in the
 * seen list gets its reply from the outbox or, failing that, from the gate; the reply is stored,
 * sent, and then settled by one store call that takes the key together with the progress. Errors
 * before that call return early, so the key is not settled and a later attempt can use the stored
 * reply. Loading and saving the progress are separate steps left to the caller.
 */
#include "app/channels/common/unseen.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/async/blocking.h"
#include "app/channels/common/adapter_helpers.h"
#include "app/channels/catalog.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/core/log.h"
#include "app/core/utf8.h"

namespace qv::channels {

bool SeenProgress::has(std::string_view key) const { return std::find(seen.begin(), seen.end(), key) != seen.end(); }

// A state that is not an object gives empty progress with the cursor key set, and entries of
// "seen" that are not strings are skipped.
SeenProgress seen_progress(const OrderedJson& state, std::string_view cursor_key) {
  SeenProgress out;
  out.cursor_key = std::string(cursor_key);
  if (!state.is_object()) return out;
  // Tested first because a const JSON object must not be indexed by a key it lacks.
  if (state.contains(out.cursor_key)) out.since = state[out.cursor_key];
  if (state.contains("seen") && state["seen"].is_array())
    for (const auto& key : state["seen"])
      if (key.is_string()) out.seen.push_back(key.get<std::string>());
  return out;
}

// Gives an error, no reply, or a reply with a target. Work on the blocking pool refers to locals
// of this coroutine, which stay alive because each call is awaited.
Task<GateOutcome> kept_reply(ChannelsState& state, const ChannelConnection& connection, const std::string& key,
                            InboundMessage message, GateFailed gate_failed) {
  const std::string& id = connection.id;
  auto look = [&state, &id, &key] { return outbox_get(state.store, id, key); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(look));
  if (!stored) co_return std::move(stored).error();
  std::optional<GateReply> reply;
  // A row means an earlier attempt already got this far: its text is used as it stands and the
  // gate does not run again.
  if (*stored) {
    reply = GateReply{(*stored)->reply_to, (*stored)->message};
  } else {
    const std::string chat = message.chat_key;
    auto gate = co_await handle_channel_message(state, connection, std::move(message));
    if (gate) {
      reply = std::move(*gate);
    } else {
      // With `retry` the error leaves before anything is stored, so the next attempt runs the gate
      // again. Otherwise the apology becomes the reply and is stored like any other.
      if (gate_failed == GateFailed::retry) co_return std::move(gate).error();
      append_app_log(fmt::format("{} channel turn failed: {}", channel_provider_label(connection.provider),
                                 gate.error().message));
      set_channel_status(state, id, kMessageFailedStatus);
      reply = GateReply{chat, std::string(kGateApology)};
    }
    if (reply && !reply->target.empty()) {
      auto put = [&state, &id, &key, &reply] { return outbox_put(state.store, id, key, reply->target, reply->text); };
      auto kept = co_await run_blocking_on(state.runtime(), std::move(put));
      // A reply that could not be stored is not sent; the caller gets the error instead.
      if (!kept) co_return std::move(kept).error();
    }
  }
  // An empty target means there is nowhere to send. Such a reply was not stored above either, and
  // as none it lets the caller go straight to settling.
  if (reply && reply->target.empty()) reply.reset();
  co_return reply;
}

Task<Result<void>> answer_unseen_message(ChannelsState& state, const ChannelConnection& connection,
                                         SeenProgress& progress, std::string key, InboundMessage message,
                                         ReplySend send, GateFailed gate_failed, SettleTest settle) {
  if (progress.has(key)) co_return ok();
  const std::string& id = connection.id;
  auto reply = co_await kept_reply(state, connection, key, std::move(message), gate_failed);
  if (!reply) co_return std::move(reply).error();
  if (*reply) {
    const std::string& text = (*reply)->text;
    auto sent = co_await send((*reply)->target, text);
    if (!sent) {
      // Without a `settle` test, every failed send counts as one to retry. With one, any other
      // verdict is logged and the message is settled below although its reply did not go out.
      if (!settle || settle(sent.error()) == SendFailure::retry) {
        co_await keep_undelivered_rest(state, channel_provider_label(connection.provider), id, key, text, sent.error());
        co_return Error(std::move(sent).error());
      }
      append_app_log(fmt::format("{} reply not delivered: {}", channel_provider_label(connection.provider),
                                 sent.error().message));
    }
  }
  // Also reached when there was no reply, so a message the gate left unanswered is settled too.
  auto done = [&state, &id, &key, &progress] {
    return outbox_delete_rt(state.store, progress.seen, progress.since, id, key, progress.cursor_key);
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(done));
}

Task<Result<void>> save_progress(ChannelsState& state, std::string connection_id, const SeenProgress& progress) {
  // Uses the same two members that `seen_progress` reads, so saved progress loads back under the
  // same cursor key.
  OrderedJson saved = OrderedJson::object();
  saved[progress.cursor_key] = progress.since;
  saved["seen"] = progress.seen;
  auto save = [&state, &connection_id, &saved] { return save_connection_state(state.store, connection_id, saved); };
  co_return co_await run_blocking_on(state.runtime(), std::move(save));
}

// Like `reply_pieces` but without offsets. Each cut must take at least one byte, or the loop would
// not end; "" gives no pieces.
std::vector<std::string> text_pieces(std::string_view text, std::size_t chars) {
  std::vector<std::string> out;
  while (!text.empty()) {
    std::string piece = cut_chars(text, chars);
    text.remove_prefix(piece.size());
    out.push_back(std::move(piece));
  }
  return out;
}

}  // namespace qv::channels
