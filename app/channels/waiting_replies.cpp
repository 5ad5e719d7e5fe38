#include "app/channels/waiting_replies.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <functional>
#include <optional>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/registries.h"
#include "app/channels/store.h"
#include "app/core/log.h"
#include "app/core/sqlite.h"

namespace qv::channels {

namespace {

constexpr std::uint64_t kFirstRetrySeconds = 2;
constexpr std::uint64_t kLongestRetrySeconds = 60;

template <class F>
Task<std::invoke_result_t<F&>> off_io(ChannelsState& state, F work) {
  co_return co_await run_blocking_on(state.runtime(), std::move(work));
}

// The milliseconds keep the order across restarts; the serial within one millisecond.
std::string new_waiting_key(std::int64_t now_ms) {
  static std::atomic<std::uint64_t> serial{0};
  return fmt::format("{}{:016}:{:010}", kWaitingReplyPrefix, std::max<std::int64_t>(now_ms, 0),
                     serial.fetch_add(1) % 10'000'000'000ULL);
}

// The connection's provider from its row alone (no secrets are read); none when it is gone.
Result<std::optional<std::string>> provider_of(const ChannelsStore& store, std::string_view connection_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare("SELECT provider FROM channel_connections WHERE id=?1");
  if (!st) return std::move(st).error();
  st->bind(1, connection_id);
  auto row = st->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(st->text(0));
}

Result<std::vector<std::string>> waiting_chats(const ChannelsStore& store, std::string_view connection_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT DISTINCT reply_to FROM channel_outbox WHERE connection_id=?1 AND substr(message_key,1,7)='~reply:'");
  if (!st) return std::move(st).error();
  st->bind(1, connection_id);
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back(st->text(0));
  }
  return out;
}

// When the reply with this key was stored, from the milliseconds its key begins with.
std::optional<std::int64_t> stored_at(std::string_view message_key) {
  if (!message_key.starts_with(kWaitingReplyPrefix)) return std::nullopt;
  std::string_view rest = message_key.substr(kWaitingReplyPrefix.size());
  rest = rest.substr(0, rest.find(':'));
  std::int64_t ms = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), ms);
  if (ec != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return ms;
}

bool waited_too_long(const ChannelsState& state, std::string_view message_key) {
  const auto at = stored_at(message_key);
  const auto now = static_cast<std::int64_t>(state.services.unix_ms());
  return at && now - *at > std::chrono::duration_cast<std::chrono::milliseconds>(kLongestReplyWait).count();
}

struct Pass {
  std::vector<std::string> delivered;  // message keys
  std::optional<std::string> error;    // the failure that ended the pass
  std::optional<std::string> own;      // the failure that settled the caller's own reply
  std::size_t left = 0;                // replies still waiting after it
};

// Sends the chat's waiting replies in order until one fails and may still go. A reply the
// platform refused for good, or one past its bounds, is dropped and the next one goes; the
// caller's own reply (`own_key`) is logged by the caller, every other one here.
Task<Pass> send_waiting(ChannelsState& state, const std::string& connection_id, const std::string& chat_key,
                        const std::string& label, std::string_view own_key) {
  Pass pass;
  auto list = [&state, &connection_id, &chat_key] { return waiting_replies_of(state.store, connection_id, chat_key); };
  auto rows = co_await off_io(state, std::move(list));
  if (!rows) {
    pass.error = rows.error().message;
    co_return pass;
  }
  pass.left = rows->size();
  for (OutboxRow& row : *rows) {
    auto remove = [&state, &connection_id, &row] { return outbox_delete(state.store, connection_id, row.message_key); };
    // Said only once the row is gone: a stop in between must not send a dropped reply again.
    std::optional<std::string> dropped_line;
    std::optional<std::string> refused_status;
    if (waited_too_long(state, row.message_key)) {
      dropped_line = fmt::format("{} reply for chat {} was dropped: it waited longer than {} hours.", label, chat_key,
                                 kLongestReplyWait.count());
    } else {
      SendResult sent = co_await send_channel_message(state, connection_id, chat_key, row.message);
      if (sent) {
        pass.delivered.push_back(row.message_key);
        state.status.clear_failure(connection_id);
      } else if (const SendError& failure = sent.error(); failure.refused_for_good()) {
        if (row.message_key == own_key) pass.own = failure.message;
        else dropped_line = fmt::format("{} reply not delivered: {}", label, failure.message);
        refused_status = failure.message;
      } else if (failure.message == kChannelOff) {
        pass.error = failure.message;
        break;
      } else if (const auto tries = state.waiting_replies.tried(connection_id, chat_key, row.message_key);
                 tries >= kMostReplyTries) {
        dropped_line = fmt::format("{} reply for chat {} was dropped after {} tries: {}", label, chat_key, tries,
                                   failure.message);
        if (row.message_key == own_key) pass.own = failure.message;
      } else {
        // A rejected token is the connection's trouble, and its status says so while the reply waits.
        if (failure.status == 401) state.status.report_failure(connection_id, failure.message);
        // The pieces that went are not sent again: the row keeps only the rest.
        co_await keep_undelivered_rest(state, label, connection_id, row.message_key, row.message, failure);
        pass.error = failure.message;
        break;
      }
    }
    // A row that cannot be deleted stays and goes again: a second copy is better than none.
    auto removed = co_await off_io(state, std::move(remove));
    if (refused_status) state.status.report_failure(connection_id, *refused_status);
    if (dropped_line) append_app_log(*dropped_line);
    if (!removed) {
      std::erase(pass.delivered, row.message_key);
      pass.error = removed.error().message;
      break;
    }
    --pass.left;
  }
  co_return pass;
}

std::uint64_t next_delay(std::uint64_t seconds) { return std::min(seconds * 2, kLongestRetrySeconds); }

Task<void> pause(ChannelsState& state, std::uint64_t seconds) {
  const std::chrono::seconds wait{seconds};
  co_await state.services.time->sleep(wait);
}

// How the first pass for a stored reply ended.
struct Drained {
  std::optional<std::string> error;  // the failure that left replies waiting, none when all went
  std::optional<std::string> own;    // the failure that settled the caller's reply
};

// The chat's sender: passes until nothing is left; after a failed pass it waits `delay` (then
// twice as long each time, at most a minute), and it gives up (until the next start or reply)
// once the connection is off or removed. Without `retries` it ends at the first failed pass
// still the chat's sender, for the retry task its caller starts.
Task<Drained> drain(ChannelsState& state, std::string connection_id, std::string chat_key, std::string label,
                    bool retries, std::uint64_t delay, std::string own_key, std::vector<std::string>* delivered) {
  std::optional<std::string> last_logged;
  Drained out;
  for (;;) {
    const std::uint64_t seen = state.waiting_replies.arrivals(connection_id, chat_key);
    Pass pass = co_await send_waiting(state, connection_id, chat_key, label, own_key);
    if (pass.own) out.own = std::move(pass.own);
    if (delivered != nullptr) delivered->insert(delivered->end(), pass.delivered.begin(), pass.delivered.end());
    state.waiting_replies.set_waiting(connection_id, chat_key, pass.error ? pass.left : 0);
    if (!pass.error) {
      if (state.waiting_replies.release(connection_id, chat_key, seen)) co_return out;
      continue;
    }
    out.error = pass.error;
    if (*pass.error == kChannelOff || state.runtime() == nullptr) {
      state.waiting_replies.abandon(connection_id, chat_key);
      co_return out;
    }
    if (!retries) co_return out;
    if (pass.error != last_logged) {
      append_app_log(fmt::format("{} reply still waiting to be sent: {}", label, *pass.error));
      last_logged = pass.error;
    }
    co_await pause(state, delay);
    delay = next_delay(delay);
  }
}

Task<void> retry_chat(ChannelsState& state, std::string connection_id, std::string chat_key, std::string label,
                      bool wait_first) {
  std::uint64_t delay = kFirstRetrySeconds;
  if (wait_first) {
    co_await pause(state, delay);
    delay = next_delay(delay);
  }
  (void)co_await drain(state, std::move(connection_id), std::move(chat_key), std::move(label), true, delay, {},
                       nullptr);
}

void spawn_retry(ChannelsState& state, std::string connection_id, std::string chat_key, std::string label,
                 bool wait_first) {
  if (state.runtime() == nullptr) {
    state.waiting_replies.abandon(connection_id, chat_key);
    return;
  }
  state.runtime()->spawn(retry_chat(state, std::move(connection_id), std::move(chat_key), std::move(label), wait_first),
                         "channel waiting replies");
}

}  // namespace

bool WaitingReplyRegistry::stored(std::string_view connection_id, std::string_view chat_key) {
  qv::MutexLock lock(mu_);
  Chat& chat = chats_[std::pair{std::string(connection_id), std::string(chat_key)}];
  ++chat.arrivals;
  if (chat.sending) {
    // Behind replies that already wait, this one waits too.
    if (chat.waiting > 0) ++chat.waiting;
    return false;
  }
  chat.sending = true;
  return true;
}

std::uint64_t WaitingReplyRegistry::arrivals(std::string_view connection_id, std::string_view chat_key) const {
  qv::MutexLock lock(mu_);
  auto it = chats_.find(std::pair{std::string(connection_id), std::string(chat_key)});
  return it == chats_.end() ? 0 : it->second.arrivals;
}

bool WaitingReplyRegistry::release(std::string_view connection_id, std::string_view chat_key, std::uint64_t seen) {
  qv::MutexLock lock(mu_);
  auto it = chats_.find(std::pair{std::string(connection_id), std::string(chat_key)});
  if (it == chats_.end()) return true;
  if (it->second.arrivals != seen) return false;
  // Nothing waits and nobody sends: the entry goes, so finished chats leave no trace.
  if (it->second.waiting == 0) chats_.erase(it);
  else it->second.sending = false;
  return true;
}

void WaitingReplyRegistry::abandon(std::string_view connection_id, std::string_view chat_key) {
  qv::MutexLock lock(mu_);
  auto it = chats_.find(std::pair{std::string(connection_id), std::string(chat_key)});
  if (it != chats_.end()) it->second.sending = false;
}

std::uint32_t WaitingReplyRegistry::tried(std::string_view connection_id, std::string_view chat_key,
                                          std::string_view message_key) {
  qv::MutexLock lock(mu_);
  auto it = chats_.find(std::pair{std::string(connection_id), std::string(chat_key)});
  if (it == chats_.end()) return 1;
  Chat& chat = it->second;
  if (chat.trying != message_key) {
    chat.trying = std::string(message_key);
    chat.tries = 0;
  }
  return ++chat.tries;
}

void WaitingReplyRegistry::set_waiting(std::string_view connection_id, std::string_view chat_key, std::size_t count) {
  qv::MutexLock lock(mu_);
  auto it = chats_.find(std::pair{std::string(connection_id), std::string(chat_key)});
  if (it != chats_.end()) it->second.waiting = count;
}

std::map<std::string, std::size_t, std::less<>> WaitingReplyRegistry::waiting_by_connection() const {
  std::map<std::string, std::size_t, std::less<>> out;
  qv::MutexLock lock(mu_);
  for (const auto& [key, chat] : chats_)
    if (chat.waiting > 0) out[key.first] += chat.waiting;
  return out;
}

bool is_waiting_reply_key(std::string_view message_key) { return message_key.starts_with(kWaitingReplyPrefix); }

std::string waiting_replies_note(std::size_t count) {
  return fmt::format(" \u00b7 {} {} waiting to be sent", count, count == 1 ? "reply" : "replies");
}

Result<std::vector<OutboxRow>> waiting_replies_of(const ChannelsStore& store, std::string_view connection_id,
                                                  std::string_view chat_key) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT message_key,message FROM channel_outbox WHERE connection_id=?1 AND reply_to=?2 AND "
      "substr(message_key,1,7)='~reply:' ORDER BY message_key");
  if (!st) return std::move(st).error();
  st->bind_all(connection_id, chat_key);
  std::vector<OutboxRow> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({std::string(connection_id), st->text(0), std::string(chat_key), st->text(1)});
  }
  return out;
}

namespace {

QueuedReply waiting(std::string why = {}) { return QueuedReply{QueuedReply::Fate::waiting, std::move(why)}; }
QueuedReply dropped(std::string why) { return QueuedReply{QueuedReply::Fate::dropped, std::move(why)}; }

// One send, kept nowhere: a provider that cannot post on its own, or a store that cannot keep it.
Task<QueuedReply> plain_send_of(ChannelsState& state, std::string connection_id, std::string chat_key, std::string text) {
  auto sent = co_await send_channel_message(state, std::move(connection_id), std::move(chat_key), std::move(text));
  if (!sent) co_return dropped(sent.error().message);
  co_return QueuedReply{};
}

// The label of a provider whose replies the outbox keeps; none when the connection is gone,
// off or its provider cannot post on its own.
Task<std::optional<std::string>> keeping_label(ChannelsState& state, const std::string& connection_id) {
  auto look = [&state, &connection_id] { return provider_of(state.store, connection_id); };
  auto provider = co_await off_io(state, std::move(look));
  if (!provider || !*provider || !posts_on_its_own(state, **provider)) co_return std::nullopt;
  co_return channel_provider_label(**provider);
}

// Moves the row of `message_key` to the waiting reply `key` in one write, with the
// connection's state `settled` when one is given.
Result<void> move_to_waiting(const ChannelsStore& store, const std::string& connection_id,
                             const std::string& message_key, const std::string& key, const std::string& chat_key,
                             const std::string& text, const OrderedJson* settled) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto tx = Transaction::begin(*db);
  if (!tx) return std::move(tx).error();
  RETURN_IF_ERROR(
      db->run("DELETE FROM channel_outbox WHERE connection_id=?1 AND message_key=?2", connection_id, message_key));
  RETURN_IF_ERROR(db->run(
      "INSERT OR IGNORE INTO channel_outbox(connection_id,message_key,reply_to,message) VALUES (?1,?2,?3,?4)",
      connection_id, key, chat_key, text));
  if (settled)
    RETURN_IF_ERROR(db->run("UPDATE channel_connections SET state=?2 WHERE id=?1", connection_id, settled->dump()));
  return tx->commit();
}

// Keeps a reply with `keep` under a new waiting key and leaves it to the chat's sender, whose
// first try comes after the usual pause; a sender already working on the chat takes it on its
// next pass. False when the connection keeps no replies or the store could not keep it.
Task<bool> leave_to_sender(ChannelsState& state, std::string connection_id, std::string chat_key,
                           std::function<Result<void>(const std::string& key)> keep) {
  const auto label = co_await keeping_label(state, connection_id);
  if (!label) co_return false;
  const std::string key = new_waiting_key(state.services.unix_ms());
  if (auto kept = co_await off_io(state, [&keep, &key] { return keep(key); }); !kept) {
    append_app_log(fmt::format("{} outbox unavailable: {}", *label, kept.error().message));
    co_return false;
  }
  if (state.waiting_replies.stored(connection_id, chat_key)) {
    state.waiting_replies.set_waiting(connection_id, chat_key, 1);
    spawn_retry(state, std::move(connection_id), std::move(chat_key), *label, true);
  }
  co_return true;
}

// The first try of the reply stored under `key` by the chat's sender.
Task<QueuedReply> first_try_as_sender(ChannelsState& state, const std::string& connection_id,
                                      const std::string& chat_key, const std::string& label, const std::string& key) {
  std::vector<std::string> delivered;
  auto drained = co_await drain(state, connection_id, chat_key, label, false, kFirstRetrySeconds, key, &delivered);
  // The first pass failed: its retries go on in a task of their own, the chat's sender now.
  if (drained.error && *drained.error != kChannelOff && state.runtime() != nullptr)
    spawn_retry(state, connection_id, chat_key, label, true);
  if (std::find(delivered.begin(), delivered.end(), key) != delivered.end()) co_return QueuedReply{};
  if (drained.own) co_return dropped(std::move(*drained.own));
  co_return waiting(drained.error.value_or(std::string()));
}

// The first try of the reply stored under `key`, in the chat's order.
Task<QueuedReply> first_try(ChannelsState& state, const std::string& connection_id, const std::string& chat_key,
                            const std::string& label, const std::string& key) {
  // A sender already works on this chat: the reply goes after the ones before it.
  if (!state.waiting_replies.stored(connection_id, chat_key)) co_return waiting();
  co_return co_await first_try_as_sender(state, connection_id, chat_key, label, key);
}

}  // namespace

Task<QueuedReply> queue_reply(ChannelsState& state, std::string connection_id, std::string chat_key, std::string text,
                              std::string settles_turn) {
  const auto label = co_await keeping_label(state, connection_id);
  // Gone, off or unable to post on its own: the dispatcher says why, and nothing is kept.
  if (!label) co_return co_await plain_send_of(state, std::move(connection_id), std::move(chat_key), std::move(text));
  const std::string key = new_waiting_key(state.services.unix_ms());
  auto keep = [&state, &connection_id, &key, &chat_key, &text, &settles_turn]() -> Result<void> {
    if (settles_turn.empty()) return outbox_put(state.store, connection_id, key, chat_key, text);
    auto db = state.store.open();
    if (!db) return std::move(db).error();
    auto tx = Transaction::begin(*db);
    if (!tx) return std::move(tx).error();
    RETURN_IF_ERROR(db->run(
        "INSERT OR IGNORE INTO channel_outbox(connection_id,message_key,reply_to,message) VALUES (?1,?2,?3,?4)",
        connection_id, key, chat_key, text));
    RETURN_IF_ERROR(db->run("DELETE FROM channel_pending_turns WHERE connection_id=?1 AND turn_key=?2", connection_id,
                            settles_turn));
    return tx->commit();
  };
  if (auto kept = co_await off_io(state, std::move(keep)); !kept) {
    append_app_log(fmt::format("{} outbox unavailable: {}", *label, kept.error().message));
    co_return co_await plain_send_of(state, std::move(connection_id), std::move(chat_key), std::move(text));
  }
  co_return co_await first_try(state, connection_id, chat_key, *label, key);
}

namespace {

// One send of a reply whose row stays under its inbound message's key: a failure that may
// pass leaves the message to be answered again from that row, so the reply is not lost.
Task<QueuedReply> plain_send_of_stored(ChannelsState& state, std::string connection_id, std::string chat_key,
                                       std::string text) {
  auto sent = co_await send_channel_message(state, std::move(connection_id), std::move(chat_key), std::move(text));
  if (sent) co_return QueuedReply{};
  if (sent.error().refused_for_good()) co_return dropped(sent.error().message);
  co_return QueuedReply{QueuedReply::Fate::not_kept, sent.error().message};
}

}  // namespace

Task<QueuedReply> queue_stored_reply(ChannelsState& state, std::string connection_id, std::string message_key,
                                     std::string chat_key, std::string text, OrderedJson settled) {
  const auto label = co_await keeping_label(state, connection_id);
  if (!label)
    co_return co_await plain_send_of_stored(state, std::move(connection_id), std::move(chat_key), std::move(text));
  const std::string key = new_waiting_key(state.services.unix_ms());
  auto move = [&] { return move_to_waiting(state.store, connection_id, message_key, key, chat_key, text, &settled); };
  if (auto moved = co_await off_io(state, std::move(move)); !moved) {
    append_app_log(fmt::format("{} outbox unavailable: {}", *label, moved.error().message));
    co_return co_await plain_send_of_stored(state, std::move(connection_id), std::move(chat_key), std::move(text));
  }
  // The runner reads on while this chat's sender tries: a send the platform never answers
  // holds no other chat. That sender logs what it drops.
  if (!state.waiting_replies.stored(connection_id, chat_key)) co_return waiting();
  if (state.runtime() == nullptr) co_return co_await first_try_as_sender(state, connection_id, chat_key, *label, key);
  state.runtime()->spawn(retry_chat(state, std::move(connection_id), std::move(chat_key), *label, false),
                         "channel waiting replies");
  co_return waiting();
}

Task<QueuedReply> wait_reply(ChannelsState& state, std::string connection_id, std::string chat_key, std::string text,
                             std::string why) {
  auto keep = [&state, &connection_id, &chat_key, &text](const std::string& key) {
    return outbox_put(state.store, connection_id, key, chat_key, text);
  };
  if (!co_await leave_to_sender(state, connection_id, chat_key, std::move(keep))) co_return dropped(std::move(why));
  co_return waiting(std::move(why));
}

Task<void> wait_stored_reply(ChannelsState& state, std::string connection_id, std::string message_key,
                             std::string chat_key, std::string text) {
  auto move = [&state, &connection_id, &message_key, &chat_key, &text](const std::string& key) {
    return move_to_waiting(state.store, connection_id, message_key, key, chat_key, text, nullptr);
  };
  co_await leave_to_sender(state, connection_id, chat_key, std::move(move));
}

Task<Result<bool>> send_through_outbox(ChannelsState& state, std::string connection_id, std::string chat_key,
                                       std::string text) {
  QueuedReply queued = co_await queue_reply(state, std::move(connection_id), std::move(chat_key), std::move(text));
  if (queued.fate == QueuedReply::Fate::delivered) co_return true;
  if (queued.why.empty()) co_return false;
  co_return fail(std::move(queued.why));
}

void resume_waiting_replies(ChannelsState& state, std::string_view connection_id) {
  if (state.runtime() == nullptr) return;
  state.runtime()->spawn(
      [](ChannelsState& state, std::string id) -> Task<void> {
        auto look = [&state, &id] { return provider_of(state.store, id); };
        auto provider = co_await off_io(state, std::move(look));
        if (!provider || !*provider) co_return;
        auto list = [&state, &id] { return waiting_chats(state.store, id); };
        auto chats = co_await off_io(state, std::move(list));
        if (!chats) co_return;
        for (std::string& chat : *chats)
          if (state.waiting_replies.stored(id, chat))
            spawn_retry(state, id, std::move(chat), channel_provider_label(**provider), false);
      }(state, std::string(connection_id)),
      "channel waiting replies");
}

}  // namespace qv::channels
