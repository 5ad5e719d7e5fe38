/*
 * Lines up the messages of a chat behind its turn lock, offers a message to the running turn when
 * it concerns that work, and otherwise gives it a turn and queues the reply. Each message joins
 * its chat first, is then recorded in the database and handed to a task that classifies it, waits
 * for the lock, delivers it and clears the record. The steer registry links that task with the
 * running turn, by conversation and message id. Rows left in the table re-enter by the same join
 * and task when a connection resumes.
 */
#include "app/channels/follow_ups.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/channels/catalog.h"
#include "app/channels/dispatcher.h"
#include "app/channels/lifecycle.h"
#include "app/channels/registries.h"
#include "app/channels/reply_turn.h"
#include "app/channels/waiting_replies.h"
#include "app/companions/companions.h"
#include "app/companions/settings_view.h"
#include "app/core/log.h"
#include "app/settings/settings.h"

namespace qv::channels {

// The text is stored before the signal is raised, so a wait that ends on the signal finds it in
// take(). The pending lock is released first, because raising takes the arrivals lock.
void SteerRegistry::offer(std::string_view conversation, std::uint64_t id, std::string text) {
  {
    qv::MutexLock lock(pending_mu_);
    auto it = pending_.find(conversation);
    if (it == pending_.end()) it = pending_.emplace(std::string(conversation), decltype(it->second)()).first;
    it->second.emplace_back(id, std::move(text));
  }
  raise_next_message(conversation);
}

// Hands over all texts offered to the conversation, in the order they were offered, and notes
// their ids as consumed. That note is how the task of each message learns that it needs no turn of
// its own.
std::vector<std::pair<std::uint64_t, std::string>> SteerRegistry::take(std::string_view conversation) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  {
    qv::MutexLock lock(pending_mu_);
    auto it = pending_.find(conversation);
    if (it == pending_.end()) return out;
    out = std::move(it->second);
    pending_.erase(it);
  }
  qv::MutexLock lock(consumed_mu_);
  for (const auto& [id, text] : out) consumed_.insert(id);
  return out;
}

// Asking uses the note up: the first call for a consumed id returns true and later ones false, so
// the set does not keep ids that were already answered for.
bool SteerRegistry::consumed(std::uint64_t id) {
  qv::MutexLock lock(consumed_mu_);
  return consumed_.erase(id) == 1;
}

// Takes back one offer that no turn has picked up. An emptied list goes with it, so the map holds
// no conversation without offers.
void SteerRegistry::withdraw(std::string_view conversation, std::uint64_t id) {
  qv::MutexLock lock(pending_mu_);
  auto it = pending_.find(conversation);
  if (it == pending_.end()) return;
  std::erase_if(it->second, [id](const auto& item) { return item.first == id; });
  if (it->second.empty()) pending_.erase(it);
}

// Returns a copy and leaves the offers pending; unlike take(), it marks nothing as consumed.
std::vector<std::pair<std::uint64_t, std::string>> SteerRegistry::offered(std::string_view conversation) const {
  qv::MutexLock lock(pending_mu_);
  auto it = pending_.find(conversation);
  return it == pending_.end() ? decltype(pending_)::mapped_type() : it->second;
}

// Passes no text on. The mark is set before the signal is raised, so whoever wakes on the signal
// already sees waiting() return true.
void SteerRegistry::mark_waiting(std::string_view conversation) {
  {
    qv::MutexLock lock(waiting_mu_);
    waiting_.emplace(conversation);
  }
  raise_next_message(conversation);
}

void SteerRegistry::clear_waiting(std::string_view conversation) {
  qv::MutexLock lock(waiting_mu_);
  if (auto it = waiting_.find(conversation); it != waiting_.end()) waiting_.erase(it);
}

bool SteerRegistry::waiting(std::string_view conversation) const {
  qv::MutexLock lock(waiting_mu_);
  return waiting_.find(conversation) != waiting_.end();
}

// Callers that ask before the next message arrives share one signal. The registry holds it weakly,
// so it lives only as long as a caller keeps it, and each call sweeps the lapsed entries of all
// conversations so that the map does not grow with them.
std::shared_ptr<StopSignal> SteerRegistry::next_message(std::string_view conversation) {
  qv::MutexLock lock(arrivals_mu_);
  std::erase_if(arrivals_, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = arrivals_[std::string(conversation)];
  if (auto held = slot.lock()) return held;
  // Not from make_shared: a lapsed entry then holds no signal's storage.
  std::shared_ptr<StopSignal> fresh(new StopSignal());
  slot = fresh;
  return fresh;
}

// The entry is removed before the signal is raised, so one signal stands for one arrival and the
// next call to next_message() starts with a fresh, unraised one.
void SteerRegistry::raise_next_message(std::string_view conversation) {
  std::shared_ptr<StopSignal> signal;
  {
    qv::MutexLock lock(arrivals_mu_);
    auto it = arrivals_.find(conversation);
    if (it == arrivals_.end()) return;
    signal = it->second.lock();
    arrivals_.erase(it);
  }
  // Raised outside the lock: the waits it completes may take the next signal at once.
  if (signal) signal->request();
}

namespace {

// One message on its way to a turn, filled in stages: the entry points set the connection, texts,
// abilities and record key, join_busy_chat() the chat's state and the place in line, and
// route_busy_turn() the conversation.
struct BusyMessage {
  ChannelConnection connection;
  std::string chat_key;
  std::string text;
  ChatAbilities chat;
  std::string turn_key;  // its pending-turn record; empty when none could be written
  std::string busy_key;
  std::optional<std::string> conversation;
  bool was_running = false;
  std::uint64_t stop_count = 0;
  std::string running_request;
  TurnLock::Place place;  // the chat's turn lock, its place taken when the message arrived
};

// The conversation the companion answers this chat in now, read on the blocking pool.
Task<std::optional<std::string>> busy_conversation(ChannelsState& state, const BusyMessage& m) {
  // Without settings the conversation stays unknown; the message is then not classified or
  // offered, but it still waits for its own turn.
  if (!state.services.settings) co_return std::nullopt;
  auto read = [&state, &m]() -> std::optional<std::string> {
    auto companion = companions::load_companion(*state.services.companions, m.connection.companion_id,
                                                companions::companion_settings(state.services.settings->settings()));
    if (!companion) return std::nullopt;
    return channel_conversation_key(companion->id, companion->provider, m.connection.id, m.chat_key);
  };
  co_return co_await run_blocking_on(state.runtime(), std::move(read));
}

// The message's turn and its reply; true when the reply's write took its pending record.
Task<bool> route_busy_turn(ChannelsState& state, BusyMessage& m) {
  m.conversation = co_await busy_conversation(state, m);
  std::optional<std::uint64_t> steer_id;
  // Only a message that found a turn running on arrival is classified. The others go straight on
  // to wait for their place.
  if (m.was_running && m.conversation) {
    bool same_task = false;
    if (state.services.decisions) {
      auto answer = co_await state.services.decisions->route_while_busy(m.running_request, m.text, nullptr);
      // With no decision model, or no answer from it, the message counts as a new request, so it
      // is not folded into other work by default. An answer other than "independent" makes it part
      // of the running task.
      same_task = answer && *answer != "independent";
    }
    log_line("channel follow-up while busy: {}", same_task ? "about the running work" : "a new request");
    if (same_task) {
      steer_id = state.steers.next_id();
      state.steers.offer(*m.conversation, *steer_id, m.text);
    } else {
      state.steers.mark_waiting(*m.conversation);
    }
  }

  // Ends when the earlier messages of the chat are through. Held until this coroutine returns, so
  // the reply is queued before the chat's next turn starts.
  TurnLock::Held held = co_await m.place.wait();

  auto stop = std::make_shared<StopSignal>();
  bool go_on = false;
  state.busy_chats.with_entry(m.busy_key, [&](BusyChat* entry) {
    // The count was noted on arrival; if it has moved since, say from 4 to 5, the message ends
    // here without a turn.
    if (entry == nullptr || entry->stop_count != m.stop_count) return;
    if (entry->waiting > 0) --entry->waiting;
    if (steer_id) {
      if (state.steers.consumed(*steer_id)) return;
      // The running turn ended without taking the text, so this message runs by itself. Left in
      // the registry, the offer could reach its own turn a second time as a follow-up.
      state.steers.withdraw(*m.conversation, *steer_id);
    }
    // From here join_busy_chat() sees the chat as running, and later messages are classified
    // against this text. Set in the same entry operation as the count check, so no change of the
    // count can slip in between.
    entry->stop = stop;
    entry->running_request = m.text;
    go_on = true;
  });
  if (!go_on) co_return false;
  // Lowered before delivery, so the new turn does not start with waiting() already true because of
  // this very message.
  if (m.conversation) state.steers.clear_waiting(*m.conversation);

  auto delivered = co_await deliver_channel_message(state, m.connection, m.chat_key, m.text, m.chat, stop);
  state.busy_chats.with_entry(m.busy_key, [&](BusyChat* entry) {
    // Compared with this turn's own signal, so that a different one stored in the entry meanwhile
    // is not cleared.
    if (entry != nullptr && entry->stop == stop) entry->stop.reset();
  });

  // A stopped turn sends nothing, not even the failure text; the caller still clears its record.
  if (stop->requested()) co_return false;
  const std::string label = channel_provider_label(m.connection.provider);
  std::optional<std::string> reply;
  // Three outcomes: a failed turn answers with a fixed sentence, a finished one with its text, and
  // one that ended without a text leaves the reply empty and sends nothing.
  if (!delivered) {
    append_app_log(fmt::format("{} channel turn failed: {}", label, delivered.error().message));
    set_channel_status(state, m.connection.id, kMessageFailedStatus);
    reply = "The companion could not complete that request. Please try again.";
  } else if (*delivered) {
    reply = std::move(**delivered);
  }
  if (reply) {
    // Through the outbox: a reply the platform did not take waits there for its retry.
    const QueuedReply queued = co_await queue_reply(state, m.connection.id, m.chat_key, std::move(*reply), m.turn_key);
    if (queued.fate == QueuedReply::Fate::dropped)
      append_app_log(fmt::format("{} channel reply could not be delivered: {}", label, queued.why));
    else if (queued.fate == QueuedReply::Fate::waiting && !queued.why.empty())
      append_app_log(fmt::format("{} channel reply not sent yet; it waits to be tried again: {}", label, queued.why));
  }
  co_return false;
}

Result<void> forget_pending_turn(const ChannelsStore& store, std::string_view connection_id, std::string_view turn_key) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("DELETE FROM channel_pending_turns WHERE connection_id=?1 AND turn_key=?2", connection_id, turn_key);
}

Task<void> route_busy_message(ChannelsState& state, BusyMessage m) {
  (void)co_await route_busy_turn(state, m);
  // An empty key means that no row was written and no claim taken, so there is nothing to delete
  // or release.
  if (m.turn_key.empty()) co_return;
  // Without a kept reply (none, stopped, or a plain send) the record goes now; a second delete
  // after the reply's own write finds nothing.
  auto forget = [&state, &m] { return forget_pending_turn(state.store, m.connection.id, m.turn_key); };
  if (auto forgotten = co_await run_blocking_on(state.runtime(), std::move(forget)); !forgotten)
    append_app_log(fmt::format("{} message record not cleared: {}", channel_provider_label(m.connection.provider),
                               forgotten.error().message));
  // Released last, and also when the delete failed. While the claim stands resume_pending_turns()
  // passes over the row, so the claim has to outlast the delete.
  state.pending_turns.release(m.connection.id, m.turn_key);
}

// Padded with zeros so that text order is time order, which the ORDER BY in pending_turns_of()
// relies on: 1700000000000 ms with serial 7 gives 0001700000000000:0000000007. The serial
// separates messages of the same millisecond, the modulo keeps it at ten digits, and a negative
// clock counts as zero.
std::string new_turn_key(std::int64_t now_ms) {
  static std::atomic<std::uint64_t> serial{0};
  return fmt::format("{:016}:{:010}", std::max<std::int64_t>(now_ms, 0), serial.fetch_add(1) % 10'000'000'000ULL);
}

// Registers the message with its chat and takes its place in the chat's line, before anything
// is awaited: the chat's messages get their turns in the order they arrived, however long the
// look-ups and the classification of each take.
void join_busy_chat(ChannelsState& state, BusyMessage& m) {
  m.busy_key = busy_chat_key(m.connection.id, m.chat_key);
  m.place = state.busy_chats.chat_lock(m.connection.id, m.chat_key)->join();
  state.busy_chats.with_entry(m.busy_key, [&](BusyChat* entry) {
    if (entry == nullptr) return;
    ++entry->waiting;
    // A snapshot of the chat as this message found it. route_busy_turn() judges by these values,
    // not by what the entry holds after its awaits. Without an entry the defaults stay and the
    // message counts as arriving in an idle chat.
    m.was_running = entry->stop != nullptr;
    m.stop_count = entry->stop_count;
    m.running_request = entry->running_request;
  });
}

// Takes the message by value, because the task outlives the caller and has to own the text and the
// place in line.
void start_busy_message(ChannelsState& state, BusyMessage m) {
  if (state.runtime() == nullptr) return;
  state.runtime()->spawn(route_busy_message(state, std::move(m)), "channel follow-up");
}

struct PendingTurn {
  std::string turn_key, chat_key, text;
  bool guest = false;
};

Result<std::vector<PendingTurn>> pending_turns_of(const ChannelsStore& store, std::string_view connection_id) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  auto st = db->prepare(
      "SELECT turn_key,chat_key,text,guest FROM channel_pending_turns WHERE connection_id=?1 ORDER BY turn_key");
  if (!st) return std::move(st).error();
  st->bind(1, connection_id);
  // Collected in full before returning, so the statement and the database handle are closed before
  // the first of these turns starts.
  std::vector<PendingTurn> out;
  for (;;) {
    auto row = st->step();
    if (!row) return std::move(row).error();
    if (!*row) break;
    out.push_back({st->text(0), st->text(1), st->text(2), st->int64(3) != 0});
  }
  return out;
}

}  // namespace

Task<void> handle_busy_message(ChannelsState& state, const ChannelConnection& connection, std::string chat_key,
                               std::string text, ChatAbilities chat, bool guest) {
  BusyMessage m{.connection = connection, .chat_key = std::move(chat_key), .text = std::move(text), .chat = chat};
  join_busy_chat(state, m);
  const std::string turn_key = new_turn_key(state.services.unix_ms());
  auto record = [&state, &m, &turn_key, guest] {
    auto db = state.store.open();
    if (!db) return Result<void>(std::move(db).error());
    return db->run(
        "INSERT OR IGNORE INTO channel_pending_turns(connection_id,turn_key,chat_key,text,guest) VALUES (?1,?2,?3,?4,?5)",
        m.connection.id, turn_key, m.chat_key, m.text, guest ? 1 : 0);
  };
  // A failed write does not hold the message back: it runs with an empty turn key, and only its
  // survival over a restart is lost.
  if (auto recorded = co_await run_blocking_on(state.runtime(), std::move(record)); !recorded) {
    append_app_log(fmt::format("{} message not recorded; a restart before its answer loses it: {}",
                               channel_provider_label(connection.provider), recorded.error().message));
  } else {
    m.turn_key = turn_key;
    // Claimed before the task starts, so that a resume of the same connection skips the row while
    // this run works on it.
    state.pending_turns.claim(connection.id, turn_key);
  }
  start_busy_message(state, std::move(m));
}

void resume_pending_turns(ChannelsState& state, const ChannelConnection& connection) {
  if (state.runtime() == nullptr) return;
  // The state and the connection are parameters, not captures: a coroutine keeps its parameters,
  // while captures would go with the temporary lambda at its first suspension. The connection is
  // copied, the state must outlive the task.
  state.runtime()->spawn(
      [](ChannelsState& state, ChannelConnection connection) -> Task<void> {
        if (state.services.paused_all()) co_return;
        auto list = [&state, &connection] { return pending_turns_of(state.store, connection.id); };
        auto rows = co_await run_blocking_on(state.runtime(), std::move(list));
        if (!rows) {
          append_app_log(fmt::format("{} recorded messages unavailable: {}", channel_provider_label(connection.provider),
                                     rows.error().message));
          co_return;
        }
        for (PendingTurn& row : *rows) {
          // Fails for a row that a task of this run already holds, such as a message that came in
          // and was recorded just before the list was read.
          if (!state.pending_turns.claim(connection.id, row.turn_key)) continue;
          // Worked out again from the stored guest flag, so the chat gets the abilities that hold
          // now, not those from when the message arrived.
          auto abilities = [&state, &connection, &row] {
            return resolve_chat_abilities(state.store, row.guest, connection.id, row.chat_key);
          };
          const ChatAbilities chat = co_await run_blocking_on(state.runtime(), std::move(abilities));
          BusyMessage m{.connection = connection, .chat_key = std::move(row.chat_key), .text = std::move(row.text),
                        .chat = chat, .turn_key = std::move(row.turn_key)};
          // Done row by row in key order, so the resumed messages of one chat line up oldest first
          // even though each then runs in its own task.
          join_busy_chat(state, m);
          start_busy_message(state, std::move(m));
        }
      }(state, connection),
      "channel pending turns");
}

}  // namespace qv::channels
