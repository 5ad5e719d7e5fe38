/*
 * Keeps replies in the table channel_outbox between the turn that wrote them and their delivery.
 * answer_inbound_message drives the cycle: look for a stored reply, run the gate if there is none,
 * store the result, send it, and delete the row after success. When a long reply fails part of the
 * way, the row is cut down to what did not go. The store functions block, so the coroutines here
 * run them through run_blocking_on and await them before going on.
 */
#include "app/channels/outbox.h"

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/channels/catalog.h"
#include "app/channels/follow_ups.h"
#include "app/channels/lifecycle.h"
#include "app/channels/registries.h"
#include "app/channels/store.h"
#include "app/core/log.h"

namespace qv::channels {

// A failed read and a missing row are different results. A caller that took the failure for "no
// row" would run a second turn for a message that already has its reply.
Result<std::optional<StoredReply>> outbox_get(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare("SELECT reply_to,message FROM channel_outbox WHERE connection_id=?1 AND message_key=?2");
  if (!st) return std::move(st).error();
  st->bind_all(connection_id, message_key);
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<StoredReply>();
  return std::optional<StoredReply>(StoredReply{st->text(0), st->text(1)});
}

// Because of OR IGNORE, success does not tell whether this text or an earlier one is in the row.
Result<void> outbox_put(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key, std::string_view reply_to,
                        std::string_view message) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("INSERT OR IGNORE INTO channel_outbox(connection_id,message_key,reply_to,message) VALUES (?1,?2,?3,?4)",
                 connection_id, message_key, reply_to, message);
}

Result<void> outbox_delete(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("DELETE FROM channel_outbox WHERE connection_id=?1 AND message_key=?2", connection_id, message_key);
}

Result<void> outbox_keep_rest(const ChannelsStore& store, std::string_view connection_id, std::string_view message_key,
                              std::string_view message, std::size_t delivered_bytes) {
  // With nothing delivered there is nothing to cut, and with all of it delivered the rest would be
  // empty, so the row is left alone in both cases. For "hello world" and 6 delivered bytes the row
  // becomes "world".
  if (delivered_bytes == 0 || delivered_bytes >= message.size()) return ok();
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("UPDATE channel_outbox SET message=?4 WHERE connection_id=?1 AND message_key=?2 AND message=?3",
                 connection_id, message_key, message, message.substr(delivered_bytes));
}

Task<void> keep_undelivered_rest(ChannelsState& state, std::string label, std::string connection_id,
                                 std::string message_key, std::string message, const SendError& failure) {
  if (failure.delivered_bytes == 0) co_return;
  // The lambda borrows the coroutine's own parameters, which is why the strings are taken by value
  // and the call is awaited.
  auto keep = [&state, &connection_id, &message_key, &message, bytes = failure.delivered_bytes] {
    return outbox_keep_rest(state.store, connection_id, message_key, message, bytes);
  };
  if (auto kept = co_await run_blocking_on(state.runtime(), std::move(keep)); !kept)
    append_app_log(fmt::format("{} reply's sent pieces not recorded: {}", label, kept.error().message));
}

Result<void> outbox_delete_rt(const ChannelsStore& store, std::vector<std::string>& recent, const OrderedJson& since,
                              std::string_view connection_id, std::string_view message_key,
                              std::string_view cursor_key) {
  recent.emplace_back(message_key);
  // At 513 keys the oldest one goes and 512 stay. `recent` is changed before the save, so it holds
  // the key even when the save fails.
  if (recent.size() > kRecentKeysKept) recent.erase(recent.begin(), recent.end() - kRecentKeysKept);
  OrderedJson state = OrderedJson::object();
  state[std::string(cursor_key)] = since;
  state["seen"] = recent;
  {
    auto db = store.open();
    if (!db) return std::move(db).error();
    if (auto r = db->run("UPDATE channel_connections SET state=?2 WHERE id=?1", connection_id, state.dump()); !r)
      return r;
    // An UPDATE that matches no row still succeeds in SQLite; only the count of changes shows that
    // the connection is gone. The outbox row is then kept.
    if (db->changes() != 1) return fail("This channel was removed.");
  }
  return outbox_delete(store, connection_id, message_key);
}

Result<std::vector<OutboxRow>> outbox_pending(const ChannelsStore& store, std::string_view connection_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  // The prefix '~reply:' has seven characters, hence the substr length; changing one means
  // changing the other.
  auto st = db->prepare(
      "SELECT connection_id,message_key,reply_to,message FROM channel_outbox WHERE connection_id=?1 AND "
      "substr(message_key,1,7)<>'~reply:' ORDER BY message_key");
  if (!st) return std::move(st).error();
  st->bind(1, connection_id);
  std::vector<OutboxRow> out;
  // A step that fails midway returns the error and drops the rows gathered so far, so a caller
  // does not take a partial list for the whole.
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->text(2), st->text(3)});
  }
  return out;
}

Task<void> answer_inbound_message(ChannelsState& state, ChannelConnection connection, std::string message_key,
                                  InboundMessage message, ReplySend send) {
  const std::string name = channel_provider_label(connection.provider);
  auto not_delivered = [&](std::string_view what, const std::string& error) {
    append_app_log(fmt::format("{} {}: {}", name, what, error));
    state.status.report_failure(connection.id, error);
  };
  const ChannelsStore& store = state.store;
  auto read = [&store, &connection, &message_key] { return outbox_get(store, connection.id, message_key); };
  auto stored = co_await run_blocking_on(state.runtime(), std::move(read));
  if (!stored) {
    not_delivered("reply not delivered", stored.error().message);
    co_return;
  }
  std::string target, text;
  const bool from_outbox = stored->has_value();
  if (from_outbox) {
    target = (*stored)->reply_to;
    text = (*stored)->message;
  } else {
    auto gate = co_await handle_channel_message(state, connection, message);
    // The gate ran and has nothing to say: no row is stored, nothing is sent and the connection's
    // status stays as it is.
    if (gate && !*gate) co_return;
    if (gate) {
      target = (*gate)->target;
      text = (*gate)->text;
    } else {
      // A failed gate gives no target, so the apology goes to the chat the message came from. It
      // is stored like a normal reply, so the same message seen again gets the apology and not a
      // new turn.
      append_app_log(fmt::format("{} channel turn failed: {}", name, gate.error().message));
      set_channel_status(state, connection.id, kMessageFailedStatus);
      target = message.chat_key;
      text = std::string(kGateApology);
    }
    // Stored before the send, so that a failed send finds it next time. If the store refuses, the
    // reply still goes out, but no copy waits should the send fail.
    auto keep = [&store, &connection, &message_key, &target, &text] {
      return outbox_put(store, connection.id, message_key, target, text);
    };
    if (auto put = co_await run_blocking_on(state.runtime(), std::move(keep)); !put)
      append_app_log(fmt::format("{} outbox unavailable: {}", name, put.error().message));
  }
  auto sent = co_await send(target, text);
  if (!sent) {
    // `text` must be exactly what the row holds, because outbox_keep_rest changes the row only
    // while its text is equal.
    co_await keep_undelivered_rest(state, name, connection.id, message_key, text, sent.error());
    not_delivered(from_outbox ? "saved reply not delivered" : "reply not delivered", sent.error().message);
    co_return;
  }
  // A failed delete is reported although the reply went: the row remains, and the same message
  // seen again would send it once more.
  auto taken = [&store, &connection, &message_key] { return outbox_delete(store, connection.id, message_key); };
  if (auto removed = co_await run_blocking_on(state.runtime(), std::move(taken)); !removed)
    not_delivered(from_outbox ? "saved reply not delivered" : "reply not delivered", removed.error().message);
  else
    state.status.clear_failure(connection.id);
}

}  // namespace qv::channels
