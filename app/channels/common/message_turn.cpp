/*
 * Takes a platform message from its callback to a settled reply. A request is read and answered,
 * its key goes through the seen list, the gate makes a reply, the outbox stores it, and the result
 * of the send decides whether the row is deleted, kept or handed to the waiting replies. Replies
 * left in the outbox join the same path at the delivery step. The row, keyed by connection id and
 * message key, links these steps, so it is written before the send and deleted only once the send
 * has returned.
 */
#include "app/channels/common/message_turn.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/common/wxcrypt.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/outbox.h"
#include "app/channels/waiting_replies.h"
#include "app/core/log.h"

namespace qv::channels {

namespace {

// The work is moved in, but the lambdas given here hold references to their caller's locals. That
// holds because each caller awaits the result before those locals go away.
template <class F>
Task<std::invoke_result_t<F&>> off_io(ChannelsState& state, F work) {
  co_return co_await run_blocking_on(state.runtime(), std::move(work));
}

}  // namespace

Task<void> deliver_adapter_reply(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                 std::string message_key, std::string target, std::string text, AdapterTurnTexts texts,
                                 AdapterSend send) {
  // The send consumes its strings, while the originals are still needed after a failure, to cut
  // the rest and to store it.
  std::string to = target;
  std::string body = text;
  auto sent = co_await send(std::move(settings), std::move(to), std::move(body));
  if (!sent) {
    const SendError& failure = sent.error();
    append_app_log(fmt::format(fmt::runtime(texts.send_failed), failure.message));
    set_channel_status(state, connection_id, failure.message);
    // With 1000 bytes of text and 400 delivered, the rest starts at byte 400. The count is held to
    // the text's size because `substr` throws past the end; a full count gives an empty rest.
    const std::string rest = text.substr(std::min(failure.delivered_bytes, text.size()));
    // A reply that never reached the platform is tried again at the next start.
    if (failure.message.starts_with(texts.unreachable)) {
      // Takes the whole text and the failure, not the rest cut above. The return matters: falling
      // through would delete the row.
      co_await keep_undelivered_rest(state, std::string(texts.platform), connection_id, message_key, text, failure);
      co_return;
    }
    // A refusal for good, or a failure with nothing left to send, goes on to the delete below just
    // as a success does.
    if (!failure.refused_for_good() && !rest.empty()) {
      co_await wait_stored_reply(state, connection_id, std::move(message_key), std::move(target), rest);
      co_return;
    }
  }
  auto drop = [&state, &connection_id, &message_key] { return outbox_delete(state.store, connection_id, message_key); };
  // A row the store keeps goes again at the next start: a second copy is better than none.
  if (auto dropped = co_await off_io(state, std::move(drop)); !dropped) {
    append_app_log(fmt::format(fmt::runtime(texts.send_failed), dropped.error().message));
    set_channel_status(state, connection_id, dropped.error().message);
  }
}

Task<void> adapter_turn(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                        InboundMessage message, std::string message_key, AdapterTurnTexts texts, AdapterSend send) {
  // Copied before the message is moved into the gate, since the apology needs a target when the
  // gate fails.
  const std::string chat_key = message.chat_key;
  auto outcome = co_await handle_channel_message(state, connection, std::move(message));
  GateReply reply;
  if (!outcome) {
    append_app_log(fmt::format(fmt::runtime(texts.failed_gate), outcome.error().message));
    set_channel_status(state, connection.id, kMessageFailedStatus);
    reply = GateReply{chat_key, std::string(kGateApology)};
  } else if (!*outcome) {
    // The gate ran and has no reply, so nothing is stored or sent.
    co_return;
  } else {
    reply = std::move(**outcome);
  }
  // Stored before any send, so the reply outlives a crash or an exit while sending.
  auto put = [&state, &connection, &message_key, &reply] {
    return outbox_put(state.store, connection.id, message_key, reply.target, reply.text);
  };
  // A failed store is logged and the send goes ahead: the reply then lacks the row's protection
  // but can still reach the chat.
  if (auto kept = co_await off_io(state, std::move(put)); !kept)
    append_app_log(fmt::format(fmt::runtime(texts.not_queued), kept.error().message));
  co_await deliver_adapter_reply(state, connection.id, std::move(settings), std::move(message_key), std::move(reply.target),
                                 std::move(reply.text), texts, std::move(send));
}

Task<void> redeliver_pending_replies(ChannelsState& state, std::string connection_id, ChannelSettings settings,
                                     AdapterTurnTexts texts, AdapterSend send) {
  auto list = [&state, &connection_id] { return outbox_pending(state.store, connection_id); };
  auto rows = co_await off_io(state, std::move(list));
  if (!rows || state.runtime() == nullptr) co_return;
  // Each row gets a task of its own, so the sends may overlap and end in any order. Settings,
  // texts and send are copied per task because the tasks can outlive this function; `state` is
  // only referenced and must outlive them.
  for (auto& row : *rows)
    state.runtime()->spawn(deliver_adapter_reply(state, connection_id, settings, std::move(row.message_key),
                                                 std::move(row.reply_to), std::move(row.message), texts, send),
                           "adapter redelivery");
}

Task<void> take_callback_message(ChannelsState& state, ChannelConnection connection, ChannelSettings settings,
                                 std::string key, InboundMessage message, std::string_view platform,
                                 AdapterTurnTexts texts, AdapterSend send) {
  auto see = [&state, &connection, &key] { return wxcrypt_save_seen(state, connection.id, key); };
  auto fresh = co_await run_blocking_on(state.runtime(), std::move(see));
  if (!fresh) {
    append_app_log(fmt::format("{} dedupe unavailable: {}", platform, fresh.error().message));
    // Without an answer from the seen list the message could be a repeat, so no turn starts.
    co_return;
  }
  // False means the key was seen before. The key is saved ahead of the gate, so a repeat that
  // comes while the first turn still runs also stops here.
  if (!*fresh) co_return;
  co_await adapter_turn(state, std::move(connection), std::move(settings), std::move(message), std::move(key),
                        std::move(texts), std::move(send));
}

Task<Result<void>> serve_callback_requests(TransportPass& pass, IngressQueue& queue, Result<std::string> probe,
                                           CallbackPlatform platform) {
  ChannelsState& state = pass.state;
  if (probe) {
    append_app_log(std::string(platform.listening_log));
  } else if (probe.error().message == platform.rejected) {
    // Only the platform's own rejection text ends the run, before any request is taken. Other
    // probe failures just set the status, and serving starts all the same.
    co_return std::move(probe).error();
  } else {
    set_channel_status(state, pass.connection.id, fmt::format("Listening · {}", probe.error().message));
  }
  co_await redeliver_pending_replies(state, pass.connection.id, pass.settings, platform.texts, platform.send);
  while (auto request = co_await queue.next()) {
    // The read runs inside this loop, so the next request waits for it; the slow part, the gate
    // and the send, is left to the spawned task.
    CallbackRead callback = platform.read(*request);
    // The platform has its answer before the companion starts working.
    request->reply->answer(std::move(callback.answer));
    if (callback.message && state.runtime() != nullptr)
      state.runtime()->spawn(take_callback_message(state, pass.connection, pass.settings, std::move(callback.message->first),
                                                   std::move(callback.message->second), platform.platform,
                                                   platform.texts, platform.send),
                             std::string(platform.turn_name));
  }
  co_return ok();
}

}  // namespace qv::channels
