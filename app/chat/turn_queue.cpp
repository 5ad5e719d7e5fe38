/*
 * Keeps chat messages in line and runs them as their companions become free. An entry joins as
 * queued, a pass picks it with take_ready and spawns a worker, and the worker's outcome makes it
 * accepted, failed or queued again. The queue's flag allows one pass at a time, while workers can
 * outlive the pass that spawned them. Passes and workers share what is taken through the app's
 * ChatAbort: queue_list, runs and queue_held. A pass has to clear its flag before it looks for
 * work left behind, or an entry could wait with nothing to start it.
 */
#include "app/chat/turn_queue.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "app/async/blocking.h"
#include "app/async/runtime.h"
#include "app/chat/answer.h"
#include "app/chat/chat.h"
#include "app/chat/chat_context.h"
#include "app/chat/run_guard.h"
#include "app/companions/companions.h"
#include "app/core/log.h"
#include "app/core/random.h"
#include "app/core/utf8.h"
#include "app/providers/redact.h"
#include "app/settings/settings.h"
#include "app/companions/settings_view.h"
#include "app/ipc/events.h"

namespace qv::chat {


std::string_view queued_turn_state_text(QueuedTurnState state) {
  switch (state) {
    case QueuedTurnState::queued: return "queued";
    case QueuedTurnState::steered: return "steered";
    case QueuedTurnState::sending: return "sending";
    case QueuedTurnState::accepted: return "accepted";
    case QueuedTurnState::failed: return "failed";
  }
  return "queued";
}

OrderedJson queued_turn_json(const QueuedTurn& t) {
  OrderedJson o = OrderedJson::object();
  o["id"] = t.id;
  o["companionId"] = t.companion_id;
  o["conversationId"] = json_or_null(t.conversation_id);
  o["text"] = t.text;
  o["context"] = json_or_null(t.context);
  o["replyTo"] = json_or_null(t.reply_to);
  o["voiceLanguage"] = json_or_null(t.voice_language);
  o["composedAtMs"] = t.composed_at_ms;
  o["state"] = queued_turn_state_text(t.state);
  o["attempts"] = t.attempts;
  o["code"] = json_or_null(t.code);
  o["retryable"] = t.retryable;
  o["message"] = json_or_null(t.message);
  o["internal"] = t.internal;
  return o;
}

OrderedJson queued_turn_list_json(const TurnQueue& queue) {
  OrderedJson list = OrderedJson::array();
  for (const auto& e : queue.snapshot()) list.push_back(queued_turn_json(e));
  return list;
}

std::string TurnQueue::enqueue(QueuedTurn turn, bool inherits_outside_content) {
  if (turn.id.empty()) turn.id = random_hex(8);
  std::string id = turn.id;
  qv::MutexLock lock(mu_);
  // The mark goes in while mu_ is still held, so no pass can take the entry before it is marked.
  // Under separate locks a worker could already be running the turn while
  // running_turn_carries_outside_content still answers false.
  if (inherits_outside_content) {
    qv::MutexLock outside(outside_mu_);
    outside_.insert(id);
  }
  entries_.push_back(std::move(turn));
  return id;
}


std::vector<QueuedTurn> TurnQueue::snapshot() const {
  qv::MutexLock lock(mu_);
  std::vector<QueuedTurn> out;
  for (const auto& e : entries_)
    if (!e.internal) out.push_back(e);
  return out;
}

std::vector<QueuedTurn> TurnQueue::entries() const {
  qv::MutexLock lock(mu_);
  return entries_;
}

bool TurnQueue::empty() const {
  qv::MutexLock lock(mu_);
  return entries_.empty();
}

std::optional<QueuedTurn> TurnQueue::finish(std::string_view id) {
  std::optional<QueuedTurn> copy;
  {
    qv::MutexLock lock(mu_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QueuedTurn& e) { return e.id == id; });
    if (it == entries_.end()) return std::nullopt;
    it->state = QueuedTurnState::accepted;
    it->code.reset();
    it->message.reset();
    it->retryable = false;
    // Copied before the trim below, which may drop this very entry: with eight accepted entries
    // behind it in the list, it is the ninth from the back.
    copy = *it;
  }
  {
    qv::MutexLock lock(mu_);
    std::size_t accepted = 0;
    // Walks from the back, so the newest are those nearest the end of the list, not the last to be
    // accepted. Erasing at i - 1 shifts only entries already visited. With ten accepted entries
    // the two nearest the front go; entries in other states are neither counted nor dropped.
    for (std::size_t i = entries_.size(); i > 0; --i) {
      if (entries_[i - 1].state != QueuedTurnState::accepted) continue;
      if (++accepted > 8) entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i - 1));
    }
  }
  return copy;
}

std::optional<QueuedTurn> TurnQueue::requeue(std::string_view id) {
  qv::MutexLock lock(mu_);
  for (auto& e : entries_) {
    if (e.id != id) continue;
    // Only the state changes: attempts, code and message stay, and the previous state is not
    // checked, so an accepted entry named here would be sent again.
    e.state = QueuedTurnState::queued;
    return e;
  }
  return std::nullopt;
}

bool TurnQueue::set_state(std::string_view id, QueuedTurnState state) {
  qv::MutexLock lock(mu_);
  for (auto& e : entries_)
    if (e.id == id) {
      e.state = state;
      return true;
    }
  return false;
}

std::optional<QueuedTurn> TurnQueue::cancel(std::string_view id, bool& found) {
  qv::MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QueuedTurn& e) { return e.id == id; });
  found = it != entries_.end();
  if (!found || it->state == QueuedTurnState::sending || it->state == QueuedTurnState::accepted) return std::nullopt;
  QueuedTurn out = std::move(*it);
  entries_.erase(it);
  return out;
}

std::optional<QueuedTurn> TurnQueue::retry(std::string_view id) {
  qv::MutexLock lock(mu_);
  for (auto& e : entries_) {
    if (e.id != id) continue;
    // Any other entry comes back unchanged, so a caller learns from the copy's state, not from its
    // presence, whether the retry took effect.
    if (e.state == QueuedTurnState::failed && e.retryable) {
      e.state = QueuedTurnState::queued;
      ++e.attempts;
      e.code.reset();
      e.message.reset();
      e.retryable = false;
    }
    return e;
  }
  return std::nullopt;
}

Result<QueuedTurn> TurnQueue::remove_at(std::size_t index) {
  qv::MutexLock lock(mu_);
  if (index >= entries_.size()) return fail("That queued message is no longer in the queue.");
  QueuedTurn out = std::move(entries_[index]);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
  return out;
}

std::optional<QueuedTurn> TurnQueue::remove_with_id(std::string_view id) {
  qv::MutexLock lock(mu_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const QueuedTurn& e) { return e.id == id; });
  if (it == entries_.end()) return std::nullopt;
  QueuedTurn out = std::move(*it);
  entries_.erase(it);
  return out;
}

std::size_t TurnQueue::remove_companion(std::string_view companion_id) {
  qv::MutexLock lock(mu_);
  // Takes entries in any state, sending included. A worker still running such a turn later finds
  // no entry, and its finish, requeue or mark_failed changes nothing.
  return std::erase_if(entries_, [&](const QueuedTurn& e) { return e.companion_id == companion_id; });
}

void TurnQueue::mark_outside_content(std::string_view id) {
  qv::MutexLock lock(outside_mu_);
  outside_.emplace(id);
}

bool TurnQueue::carries_outside_content(std::string_view id) const {
  qv::MutexLock lock(outside_mu_);
  return outside_.find(id) != outside_.end();
}

bool TurnQueue::running_turn_carries_outside_content(std::string_view companion_id) {
  qv::MutexLock lock(mu_);
  qv::MutexLock outside_lock(outside_mu_);
  // This pruning keeps the set from growing, since finish, cancel and the removals leave their
  // marks behind. An entry being added cannot lose its mark here, because enqueue holds mu_ from
  // the marking to the append.
  std::erase_if(outside_, [&](const std::string& id) REQUIRES(mu_) {
    return std::none_of(entries_.begin(), entries_.end(), [&](const QueuedTurn& e) { return e.id == id; });
  });
  return std::any_of(entries_.begin(), entries_.end(), [&](const QueuedTurn& e) REQUIRES(outside_mu_) {
    return e.companion_id == companion_id && e.state == QueuedTurnState::sending && outside_.count(e.id) > 0;
  });
}

void TurnQueue::clear() {
  qv::MutexLock lock(mu_);
  entries_.clear();
}

void TurnQueue::mark_failed(std::string_view id, std::string_view code, const std::string& message, bool retryable) {
  qv::MutexLock lock(mu_);
  for (auto& e : entries_) {
    if (e.id != id) continue;
    e.state = QueuedTurnState::failed;
    e.code = std::string(code);
    e.message = message;
    e.retryable = retryable;
  }
}

std::optional<QueuedTurn> TurnQueue::take_ready(const std::set<std::string, std::less<>>& busy) {
  qv::MutexLock lock(mu_);
  // Picking and marking share one lock, so two callers cannot take the same entry. The scan runs
  // front to back: with companion a busy, a queued entry of a followed by one of b gives b's, and
  // a's keeps its place.
  for (auto& e : entries_) {
    if (e.state != QueuedTurnState::queued || busy.contains(e.companion_id)) continue;
    e.state = QueuedTurnState::sending;
    return e;
  }
  return std::nullopt;
}

bool TurnQueue::has_ready(const std::set<std::string, std::less<>>& busy) const {
  qv::MutexLock lock(mu_);
  // Has to stay the same test as in take_ready. A looser one would let a pass that found nothing
  // start another, over and over.
  return std::any_of(entries_.begin(), entries_.end(), [&](const QueuedTurn& e) {
    return e.state == QueuedTurnState::queued && !busy.contains(e.companion_id);
  });
}

std::size_t drop_companion_turns(TurnQueue& queue, ThreadRecords& threads, std::string_view companion_id) {
  // Entries go first: waiting text refers to them by id, so text released in between finds nothing
  // to requeue.
  const std::size_t removed = queue.remove_companion(companion_id);
  (void)threads.take_waiting_text(companion_id);
  return removed;
}

void emit_chat_queue_changed(const TurnQueue& queue, ipc::EventSink& events) {
  OrderedJson payload = OrderedJson::object();
  payload["entries"] = queued_turn_list_json(queue);
  events.emit_all(kChatQueueChangedEvent, payload);
}

std::vector<QueuedTurn> requeue_waiting_entries(TurnQueue& queue, const std::vector<WaitingText>& items) {
  std::vector<QueuedTurn> out;
  for (const auto& item : items)
    if (auto found = queue.requeue(item.entry_id)) out.push_back(std::move(*found));
  return out;
}

// ---- The worker ----

namespace {

constexpr std::string_view kStoppedCode = "QV-E0101";
constexpr std::string_view kFailedCode = "QV-E0102";
constexpr std::string_view kMissingCode = "QV-E0103";
constexpr std::string_view kBusyCode = "QV-E0104";

void remove_from_queue_list(ChatAbort& abort, std::string_view companion) {
  qv::MutexLock lock(abort.queue_mutex);
  std::erase(abort.queue_list, std::string(companion));
}

Task<void> queued_turn_worker(ChatApp& app, QueuedTurn turn, std::shared_ptr<ChatAbort> parallel);

// Joins the turns reported as running with the companions whose queued turn was handed to a
// worker. The second source covers the time between the spawn and the moment the turn shows up as
// running; without it a pass could start a second turn for the same companion.
std::set<std::string, std::less<>> busy_companions(const ChatAbort& abort) {
  std::set<std::string, std::less<>> busy;
  for (const auto& state : list_running_turns(abort))
    if (auto id = running_turn_companion_id(state)) busy.insert(*id);
  qv::MutexLock lock(abort.queue_mutex);
  for (const auto& id : abort.queue_list) busy.insert(id);
  return busy;
}

Task<void> run_turn_queue_pass(ChatApp& app) {
  ChatAbort& abort = *app.abort;
  TurnQueue& queue = app.chat->queue;
  std::set<std::string, std::less<>> busy = busy_companions(abort);
  // The chat queue keys its waiting text by companion id; background tasks use "task:" keys,
  // which a pass never releases.
  std::set<std::string, std::less<>> keys;
  for (const auto& e : queue.entries()) keys.insert(e.companion_id);
  bool released = false;
  for (const auto& key : keys) {
    if (busy.contains(key) || key.rfind("task:", 0) == 0) continue;
    auto items = app.chat->threads.take_waiting_text(key);
    if (items && !requeue_waiting_entries(queue, *items).empty()) released = true;
  }
  if (released) emit_chat_queue_changed(queue, *app.events);

  // Read once and used for the first pick alone. That turn runs on the app's own ChatAbort and has
  // a null slot; later picks need a slot of their own in runs.
  bool main_free = !abort.busy.load();
  bool first = true;
  for (;;) {
    std::optional<QueuedTurn> pick = queue.take_ready(busy);
    if (!pick) break;
    std::shared_ptr<ChatAbort> slot;
    bool wait = false;
    if (first && main_free) {
      abort.queue_held.exchange(true);
    } else if (!abort.queue_held.load()) {
      wait = true;
    } else {
      qv::MutexLock lock(abort.runs_mutex);
      // A run is added only while fewer than three are in the map: with two there the pick becomes
      // the third, with three it waits. Test and insert share one lock, so the count cannot change
      // between them.
      if (abort.runs.contains(pick->companion_id) || abort.runs.size() > 2) {
        wait = true;
      } else {
        slot = std::make_shared<ChatAbort>();
        abort.runs.emplace(pick->companion_id, slot);
      }
    }
    first = false;
    if (wait) {
      // take_ready has already set the entry to sending; unless it is put back, no later pass
      // would pick it.
      queue.requeue(pick->id);
      queue.end_pass();
      emit_chat_queue_changed(queue, *app.events);
      // A slot that came free while this pass ran had no pass to start; start it now.
      bool freed = !abort.busy.load() && !abort.queue_held.load();
      if (!freed && abort.queue_held.load()) {
        qv::MutexLock lock(abort.runs_mutex);
        freed = !abort.runs.contains(pick->companion_id) && abort.runs.size() <= 2;
      }
      if (freed) start_turn_queue_worker_once(app);
      co_return;
    }
    // Noted in two places before the spawn: busy keeps this pass from taking a second turn of the
    // companion, queue_list tells later passes.
    busy.insert(pick->companion_id);
    {
      qv::MutexLock lock(abort.queue_mutex);
      abort.queue_list.push_back(pick->companion_id);
    }
    emit_chat_queue_changed(queue, *app.events);
    app.runtime->spawn(queued_turn_worker(app, std::move(*pick), std::move(slot)), "queued turn");
  }
  queue.end_pass();
  // Busy as of now, not as of the pass's start: a turn that finished while this pass ran
  // found the pass flag set and could not start the next pass itself.
  auto now_busy = busy_companions(abort);
  if (queue.has_ready(now_busy)) start_turn_queue_worker_once(app);
}

Task<void> queued_turn_worker(ChatApp& app, QueuedTurn turn, std::shared_ptr<ChatAbort> parallel) {
  ChatAbort& run = parallel ? *parallel : *app.abort;
  TurnQueue& queue = app.chat->queue;
  // companions.db waits on the disk.
  auto read_companion = [&app, &turn] {
    return companions::load_companion(*app.companion_store, turn.companion_id,
                                      companions::companion_settings(app.shared->settings()));
  };
  auto companion = co_await run_blocking_on(app.runtime, std::move(read_companion));
  ChatMessage message;
  message.companion_id = turn.companion_id;
  message.text = turn.text;
  message.reply_to = turn.reply_to;
  message.voice_language = turn.voice_language;
  message.conversation_id = turn.conversation_id;
  message.goal_internal = turn.internal;
  // The kept context is read again by the record's rules; one that does not read is dropped.
  if (turn.context)
    if (auto record = read_chat_context(Json(*turn.context))) message.context = Json(chat_context_to_json(*record));
  Result<ChatReply> outcome = fail("");
  if (companion) {
    outcome = co_await answer_chat_message(app, std::move(message), run);
  } else {
    outcome = std::move(companion).error();
  }

  // Companion and slot are released before the next pass starts, which would otherwise count the
  // companion as busy and leave its next message in line. The entry itself is still sending
  // meanwhile, so no pass can take it twice.
  remove_from_queue_list(*app.abort, turn.companion_id);
  if (parallel) {
    qv::MutexLock lock(app.abort->runs_mutex);
    auto it = app.abort->runs.find(turn.companion_id);
    // Erased only if the map still holds this run's own slot; another run under the same companion
    // id keeps its place.
    if (it != app.abort->runs.end() && it->second == parallel) app.abort->runs.erase(it);
  } else {
    app.abort->queue_held.exchange(false);
  }

  if (outcome) {
    queue.finish(turn.id);
    emit_chat_queue_changed(queue, *app.events);
    start_turn_queue_worker_once(app);
    co_return;
  }
  const std::string& error = outcome.error().message;
  // Not counted as a failure: the entry keeps its place and its attempts. No pass is started from
  // here, since it could take the same entry at once and get the same answer.
  if (error == kCompanionBusy) {
    log_line("ui  a queued turn waits for the run in flight ({} · {})", kBusyCode, "chat");
    queue.requeue(turn.id);
    emit_chat_queue_changed(queue, *app.events);
    co_return;
  }
  std::string_view code = kFailedCode;
  bool retryable = true;
  // With retryable false, TurnQueue::retry leaves the entry failed. A stop is recognised by its
  // wording, in any letter case, and stays retryable.
  if (!companion) {
    code = kMissingCode;
    retryable = false;
  } else if (to_lower(error).find("stopped by the user") != std::string::npos) {
    code = kStoppedCode;
  }
  log_line("ui  a queued turn failed ({} · {}): {}", code, "chat", providers::redact_secrets(error));
  queue.mark_failed(turn.id, code, error, retryable);
  emit_chat_queue_changed(queue, *app.events);
  // After a stop by the user no pass starts from here, so the turns still in line wait until
  // another call starts one.
  if (code != kStoppedCode) start_turn_queue_worker_once(app);
}

}  // namespace

void start_turn_queue_worker_once(ChatApp& app) {
  TurnQueue& queue = app.chat->queue;
  if (!queue.try_start_pass()) return;
  // A pass over an empty queue has nothing to release or start: none is spawned. An entry
  // put in line meanwhile found the flag set and started nothing, so the queue is looked at
  // again once the flag is clear.
  while (queue.empty()) {
    queue.end_pass();
    if (queue.empty() || !queue.try_start_pass()) return;
  }
  app.runtime->spawn(run_turn_queue_pass(app), "turn queue pass");
}

}  // namespace qv::chat
