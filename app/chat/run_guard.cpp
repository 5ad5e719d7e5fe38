/*
 * Records which turns are running and gives out move-only guards that take each record back. Every
 * guard keeps a plain pointer to what it marked, which must outlive it, and clears that pointer on
 * release or when moved from, so the record is undone once. The session and run guards first
 * compare the stored value with their own, which leaves a later turn's record in place. Queries
 * copy what they need under a lock and go on with the copies.
 */
#include "app/chat/run_guard.h"

#include <utility>

#include "app/chat/chat.h"
#include "app/ipc/events.h"
#include "app/core/mutex.h"

namespace qv::chat {

namespace {

// An object without "running" counts as running, while one holding anything but true there does
// not: {} gives true, {"running": "yes"} gives false.
bool marked_running(const OrderedJson& state) {
  if (!state.is_object()) return false;
  auto it = state.find("running");
  return it == state.end() || (it->is_boolean() && it->get<bool>());
}

bool slot_running(const ChatAbort& slot) {
  qv::MutexLock lock(slot.run_mutex);
  return slot.current_run && marked_running(*slot.current_run);
}

// The copied pointers keep each slot alive even if it leaves the map meanwhile, and they let
// callers take a slot's `run_mutex` after `runs_mutex` is released, so the two are never held
// together.
std::vector<std::shared_ptr<ChatAbort>> parallel_slots(const ChatAbort& abort) {
  std::vector<std::shared_ptr<ChatAbort>> out;
  qv::MutexLock lock(abort.runs_mutex);
  for (const auto& [id, slot] : abort.runs) out.push_back(slot);
  return out;
}

// Adds the stored state whatever its "running" says; a slot without a run adds nothing.
void append_state(const ChatAbort& slot, std::vector<OrderedJson>& out) {
  qv::MutexLock lock(slot.run_mutex);
  if (slot.current_run) out.push_back(*slot.current_run);
}

}  // namespace

// The slots are looked at one after another, each under its own lock, so the answer may be out of
// date by the time the caller acts on it.
bool any_turn_running(const ChatAbort& abort) {
  if (slot_running(abort)) return true;
  for (const auto& slot : parallel_slots(abort))
    if (slot_running(*slot)) return true;
  return false;
}

std::vector<OrderedJson> list_running_turns(const ChatAbort& abort) {
  std::vector<OrderedJson> out;
  append_state(abort, out);
  for (const auto& slot : parallel_slots(abort)) append_state(*slot, out);
  return out;
}

std::vector<OrderedJson> list_outside_runs(const ChatAbort& abort) {
  std::vector<OrderedJson> out;
  qv::MutexLock lock(abort.outside_mutex);
  // The map is sorted by registration number and the numbers count up, which puts the oldest
  // first.
  for (const auto& [number, run] : abort.outside_runs) out.push_back(run.first);
  return out;
}

// Only signals the stops. The entries stay listed until each turn's own guard releases them, so a
// second call before that counts them again; an entry without a signal is counted too.
std::size_t stop_outside_runs(ChatAbort& abort) {
  std::vector<std::shared_ptr<StopSignal>> stops;
  {
    qv::MutexLock lock(abort.outside_mutex);
    for (const auto& [number, run] : abort.outside_runs) stops.push_back(run.second);
  }
  // Raised outside the lock: a raised signal resumes its waiters.
  for (const auto& stop : stops)
    if (stop) stop->request();
  return stops.size();
}

void OutsideRunGuard::release() {
  if (abort_ == nullptr) return;
  {
    qv::MutexLock lock(abort_->outside_mutex);
    // Needs no comparison with a stored value, unlike the other guards, because the number belongs
    // to this registration alone.
    abort_->outside_runs.erase(number_);
  }
  abort_ = nullptr;
}

OutsideRunGuard register_outside_run(ChatAbort& abort, std::string_view companion_id, std::string_view conversation_id,
                                     std::shared_ptr<StopSignal> stop) {
  OrderedJson state = OrderedJson::object();
  state["companionId"] = companion_id;
  state["conversationId"] = conversation_id;
  state["running"] = true;
  qv::MutexLock lock(abort.outside_mutex);
  const std::uint64_t number = abort.next_outside++;
  abort.outside_runs.emplace(number, std::pair{std::move(state), std::move(stop)});
  return OutsideRunGuard(abort, number);
}

std::optional<std::string> running_turn_companion_id(const OrderedJson& state) {
  if (!state.is_object()) return std::nullopt;
  auto it = state.find("companionId");
  if (it == state.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Result<ChatBusyGuard> try_set_chat_busy(ChatAbort& run) {
  bool expected = false;
  // The strong form does not fail without cause, so a refusal means that the flag really was set.
  if (!run.busy.compare_exchange_strong(expected, true)) return fail(std::string(kCompanionBusy));
  return ChatBusyGuard(run.busy);
}

// The first check covers the parallel slots, which the main busy flag knows nothing of. The swap
// then decides between callers that both saw no running turn: one gets the guard, the other the
// busy error.
Result<ChatBusyGuard> acquire_chat_run(ChatAbort& abort) {
  if (any_turn_running(abort)) return fail(std::string(kCompanionBusy));
  return try_set_chat_busy(abort);
}

// ---- turn sessions ----

TurnSessionGuard::TurnSessionGuard(Chat& chat, std::string thread_key, std::string conversation_id)
    : chat_(&chat), thread_key_(std::move(thread_key)), conversation_id_(std::move(conversation_id)) {}

TurnSessionGuard::TurnSessionGuard(TurnSessionGuard&& other) noexcept
    : chat_(other.chat_), thread_key_(std::move(other.thread_key_)), conversation_id_(std::move(other.conversation_id_)) {
  // Without this the moved-from guard's destructor would remove the entry while the turn still
  // runs.
  other.chat_ = nullptr;
}

TurnSessionGuard::~TurnSessionGuard() { release(); }

void TurnSessionGuard::release() {
  if (chat_ == nullptr) return;
  {
    qv::MutexLock lock(chat_->turn_sessions_mutex);
    auto it = chat_->turn_sessions.find(thread_key_);
    // If a turn registered a thread with conversation c1 and a later one replaced it with c2,
    // releasing the first finds c2 and leaves it alone.
    if (it != chat_->turn_sessions.end() && it->second == conversation_id_) chat_->turn_sessions.erase(it);
  }
  chat_ = nullptr;
}

TurnSessionGuard register_turn_session(Chat& chat, std::string thread_key, std::string conversation_id) {
  {
    qv::MutexLock lock(chat.turn_sessions_mutex);
    // Copied rather than moved, as the guard below needs both strings to recognise its entry.
    chat.turn_sessions[thread_key] = conversation_id;
  }
  return TurnSessionGuard(chat, std::move(thread_key), std::move(conversation_id));
}

// ---- chat run ----

ChatRunGuard::ChatRunGuard(ChatAbort& run, ipc::EventSink& events, OrderedJson payload)
    : run_(&run), events_(&events), payload_(std::move(payload)) {}

ChatRunGuard::ChatRunGuard(ChatRunGuard&& other) noexcept
    : run_(other.run_), events_(other.events_), payload_(std::move(other.payload_)) {
  // `release` tests `run_` alone, so clearing it is enough to keep the moved-from guard from
  // announcing an end.
  other.run_ = nullptr;
}

ChatRunGuard::~ChatRunGuard() { release(); }

void ChatRunGuard::release() {
  if (run_ == nullptr) return;
  {
    qv::MutexLock lock(run_->run_mutex);
    // The whole payload is compared, so the stored one must stay exactly as announced; a changed
    // field would leave the slot marked as running.
    if (run_->current_run && *run_->current_run == payload_) run_->current_run.reset();
  }
  OrderedJson ended = payload_;
  ended["running"] = false;
  // Sent after the slot is cleared and outside the lock, so a listener that asks for running turns
  // neither blocks on it nor finds this run. It is sent even when another run has taken the slot.
  events_->emit_all(kChatRunChangedEvent, ended);
  run_ = nullptr;
}

ChatRunGuard start_chat_run(ChatAbort& run, ipc::EventSink& events, std::string_view companion_id,
                            std::string_view provider, std::string_view conversation_id) {
  OrderedJson payload = OrderedJson::object();
  payload["companionId"] = companion_id;
  payload["provider"] = provider;
  payload["conversationId"] = conversation_id;
  payload["running"] = true;
  {
    qv::MutexLock lock(run.run_mutex);
    // Stored before the event goes out, so a listener that looks at once finds the run. The slot
    // gets a copy because the guard keeps the payload for its comparison on release.
    run.current_run = payload;
  }
  events.emit_all(kChatRunChangedEvent, payload);
  return ChatRunGuard(run, events, std::move(payload));
}

}  // namespace qv::chat
