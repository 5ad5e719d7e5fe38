/*
 * Holds the live data of the channel connections in maps, each guarded by its registry's own
 * mutex, and gives out copies or shared handles so that callers can work after the lock is gone.
 * The status registry keeps three collections in step: the text showing, the settled ids, and the
 * failure sentences with the text they replaced. `TurnLock` queues coroutines: `join` takes a
 * place, `wait` turns it into a `Held`, and `unlock` passes the lock to the oldest waiter.
 */
#include "app/channels/registries.h"

#include <algorithm>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>

namespace qv::channels {

// ---- status, display, priority ----

void ChannelStatusRegistry::forget_failure(std::string_view id) {
  // Called by whatever writes or removes a text, so that a later `clear_failure` finds no record
  // and leaves the newer text alone.
  if (auto it = failures_.find(id); it != failures_.end()) failures_.erase(it);
}

// Writes even over a settled connection, and leaves it settled.
void ChannelStatusRegistry::set(std::string_view id, std::string_view text) {
  qv::MutexLock lock(mu_);
  forget_failure(id);
  entries_.insert_or_assign(std::string(id), std::string(text));
}

// Lifts the settled mark and writes the text in one hold of the lock, so no report of a runner can
// come between the two.
void ChannelStatusRegistry::open(std::string_view id, std::string_view text) {
  qv::MutexLock lock(mu_);
  if (auto it = settled_.find(id); it != settled_.end()) settled_.erase(it);
  forget_failure(id);
  entries_.insert_or_assign(std::string(id), std::string(text));
}

// A late report of a stopping runner comes either before this, and is overwritten, or after it,
// and is dropped.
void ChannelStatusRegistry::settle(std::string_view id, std::string_view text) {
  qv::MutexLock lock(mu_);
  settled_.emplace(id);
  forget_failure(id);
  entries_.insert_or_assign(std::string(id), std::string(text));
}

void ChannelStatusRegistry::report(std::string_view id, std::string_view text) {
  qv::MutexLock lock(mu_);
  if (settled_.contains(id)) return;
  forget_failure(id);
  entries_.insert_or_assign(std::string(id), std::string(text));
}

// `replaces` runs under the lock, so it must not call back into this registry. It is not asked at
// all while the connection is settled.
void ChannelStatusRegistry::report_if(std::string_view id, std::string_view text,
                                      const std::function<bool(const std::optional<std::string>&)>& replaces) {
  qv::MutexLock lock(mu_);
  if (settled_.contains(id)) return;
  auto it = entries_.find(id);
  if (!replaces(it == entries_.end() ? std::nullopt : std::optional<std::string>(it->second))) return;
  forget_failure(id);
  entries_.insert_or_assign(std::string(id), std::string(text));
}

// With "Connected" showing, failure A records "Connected" as the replaced text. Failure B then
// finds A showing and takes over A's record, so clearing B brings back "Connected" and not A.
void ChannelStatusRegistry::report_failure(std::string_view id, std::string_view text) {
  qv::MutexLock lock(mu_);
  if (settled_.contains(id)) return;
  auto it = entries_.find(id);
  std::optional<std::string> replaced;
  if (it != entries_.end()) replaced = it->second;
  // A second failure over the first still gives back what was there before either.
  if (auto shown = failures_.find(id); shown != failures_.end() && replaced == shown->second.text)
    replaced = shown->second.replaced;
  failures_.insert_or_assign(std::string(id), ShownFailure{std::string(text), std::move(replaced)});
  entries_.insert_or_assign(std::string(id), std::string(text));
}

// The record goes in any case, but the text changes only if the failure sentence still shows and
// the connection is not settled. If nothing showed before the failure, the entry is removed
// instead of being left empty.
void ChannelStatusRegistry::clear_failure(std::string_view id) {
  qv::MutexLock lock(mu_);
  auto shown = failures_.find(id);
  if (shown == failures_.end()) return;
  // Moved out first, because the erase destroys the record.
  ShownFailure failure = std::move(shown->second);
  failures_.erase(shown);
  auto it = entries_.find(id);
  if (settled_.contains(id) || it == entries_.end() || it->second != failure.text) return;
  if (failure.replaced) it->second = std::move(*failure.replaced);
  else entries_.erase(it);
}

// Does not settle the connection, so a later report can create the entry again; `retire` prevents
// that.
void ChannelStatusRegistry::remove(std::string_view id) {
  qv::MutexLock lock(mu_);
  forget_failure(id);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

void ChannelStatusRegistry::retire(std::string_view id) {
  qv::MutexLock lock(mu_);
  settled_.emplace(id);
  forget_failure(id);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::optional<std::string> ChannelStatusRegistry::get(std::string_view id) const {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// The lookup given to `fn` takes no lock of its own, so it must not be kept or called after `fn`
// returns. `fn` must not call the registry's other methods, which would take the lock again.
void ChannelStatusRegistry::hold(
    const std::function<void(const std::function<std::optional<std::string>(std::string_view)>&)>& fn) const {
  qv::MutexLock lock(mu_);
  fn([this](std::string_view id) -> std::optional<std::string> {
    mu_.assert_held();  // `fn` calls it inside this lock
    auto it = entries_.find(id);
    if (it == entries_.end()) return std::nullopt;
    return it->second;
  });
}

// A missing value clears the older one: a call with only a note removes the QR code.
void ChannelDisplayRegistry::set(std::string_view id, std::optional<std::string> qr, std::optional<std::string> note) {
  qv::MutexLock lock(mu_);
  auto& entry = entries_[std::string(id)];
  entry.qr = std::move(qr);
  entry.note = std::move(note);
}

// Creates the entry when there is none, so the endpoint may be set before or after the QR code and
// note.
void ChannelDisplayRegistry::set_endpoint(std::string_view id, std::optional<std::string> endpoint) {
  qv::MutexLock lock(mu_);
  entries_[std::string(id)].endpoint = std::move(endpoint);
}

void ChannelDisplayRegistry::remove(std::string_view id) {
  qv::MutexLock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::optional<ChannelDisplay> ChannelDisplayRegistry::get(std::string_view id) const {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void ChannelPriorityRegistry::set(std::string_view id, std::string_view text) {
  qv::MutexLock lock(mu_);
  entries_.insert_or_assign(std::string(id), std::string(text));
}

void ChannelPriorityRegistry::remove(std::string_view id) {
  qv::MutexLock lock(mu_);
  if (auto it = entries_.find(id); it != entries_.end()) entries_.erase(it);
}

std::optional<std::string> ChannelPriorityRegistry::get(std::string_view id) const {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// ---- runners ----

Result<void> RunnerCatalogue::add(std::string provider, ChannelRunner runner) {
  qv::MutexLock lock(mu_);
  // Checked first because `emplace` would quietly keep the old runner, and the caller would not
  // learn of the clash.
  if (runners_.count(provider) != 0) return fail("The channel runner of " + provider + " is registered twice.");
  runners_.emplace(std::move(provider), std::move(runner));
  return ok();
}

// The pointer stays good after the lock is released: later additions do not move the elements of a
// map, and no entry is removed.
const ChannelRunner* RunnerCatalogue::find(std::string_view provider) const {
  qv::MutexLock lock(mu_);
  auto it = runners_.find(provider);
  return it == runners_.end() ? nullptr : &it->second;
}

// Does not cancel the runner; that is left to whoever receives the entry.
std::optional<ChannelRunnerEntry> ChannelRunnerRegistry::take(std::string_view id) {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  auto entry = std::move(it->second);
  entries_.erase(it);
  return entry;
}

// The swap happens in one hold of the lock, so the connection is never seen without an entry in
// between. The replaced runner comes back still uncancelled.
std::optional<ChannelRunnerEntry> ChannelRunnerRegistry::insert(std::string_view id, ChannelRunnerEntry entry) {
  qv::MutexLock lock(mu_);
  std::optional<ChannelRunnerEntry> replaced;
  auto it = entries_.find(id);
  if (it != entries_.end()) {
    replaced = std::move(it->second);
    it->second = std::move(entry);
  } else {
    entries_.emplace(std::string(id), std::move(entry));
  }
  return replaced;
}

// Keeps a runner that ends late from removing its successor: if generation 3 ends after 4 was
// entered, the numbers differ, the entry stays and the result is false.
bool ChannelRunnerRegistry::unregister(std::string_view id, std::uint64_t generation) {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end() || it->second.generation != generation) return false;
  entries_.erase(it);
  return true;
}

std::optional<std::uint64_t> ChannelRunnerRegistry::generation_of(std::string_view id) const {
  qv::MutexLock lock(mu_);
  auto it = entries_.find(id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.generation;
}

// ---- busy chats ----

TurnLock::Place TurnLock::join() {
  // Stays null when the lock was free, which tells `wait` and `leave` that this place already owns
  // it. Looking and queueing share one hold, so places are served in the order they were taken.
  std::shared_ptr<StopSignal> turn;
  {
    qv::MutexLock lock(mu_);
    if (held_) {
      turn = std::make_shared<StopSignal>();
      waiters_.push_back(turn);
    } else {
      held_ = true;
    }
  }
  return Place(shared_from_this(), std::move(turn));
}

// The signal is kept until the wait is over, so a place destroyed while waiting can still be found
// in the line by `leave`. Afterwards ownership moves into the `Held`, and the place has nothing
// left to give up.
Task<TurnLock::Held> TurnLock::Place::wait() {
  // The lock is passed to this place when its signal is given.
  if (turn_) co_await turn_->wait();
  turn_.reset();
  co_return Held(std::exchange(lock_, nullptr));
}

void TurnLock::Place::leave() {
  // Empty when the place was moved from, already left, or turned into a `Held`.
  if (!lock_) return;
  auto lock = std::exchange(lock_, nullptr);
  auto turn = std::exchange(turn_, nullptr);
  if (turn) {
    // This guard ends with the block, before `unlock` below takes the same mutex; holding it
    // longer would deadlock.
    qv::MutexLock held(lock->mu_);
    auto it = std::find(lock->waiters_.begin(), lock->waiters_.end(), turn);
    if (it != lock->waiters_.end()) {
      lock->waiters_.erase(it);
      return;
    }
  }
  // The lock had come to this place: the next one gets it.
  lock->unlock();
}

// The place lives in this coroutine, so dropping the coroutine while it waits also leaves the
// line.
Task<TurnLock::Held> TurnLock::lock() {
  Place place = join();
  co_return co_await place.wait();
}

// Cannot overtake the line: `held_` stays true as long as anyone is waiting.
std::optional<TurnLock::Held> TurnLock::try_lock() {
  qv::MutexLock lock(mu_);
  if (held_) return std::nullopt;
  held_ = true;
  return Held(shared_from_this());
}

std::size_t TurnLock::queued() {
  qv::MutexLock lock(mu_);
  return waiters_.size();
}

// With A holding and B and C waiting, this removes B from the line and leaves `held_` true, so a
// `try_lock` before B wakes still fails. `held_` turns false only when nobody waits.
void TurnLock::unlock() {
  std::shared_ptr<StopSignal> next;
  {
    qv::MutexLock lock(mu_);
    if (waiters_.empty()) {
      held_ = false;
      return;
    }
    // The lock passes straight to the first waiter.
    next = std::move(waiters_.front());
    waiters_.pop_front();
  }
  // Given after the mutex is released, so a waiter that resumes at once can take it.
  next->request();
}

// The separator keeps pairs apart that would otherwise join to the same text, such as "a" with
// "bc" and "ab" with "c".
std::string busy_chat_key(std::string_view connection_id, std::string_view chat_key) {
  std::string key(connection_id);
  key += '\x1f';
  key += chat_key;
  return key;
}

// Check and entry are one step, so of two tasks claiming the same turn exactly one gets true. That
// one must call `release`, or the turn stays held.
bool PendingTurnRegistry::claim(std::string_view connection_id, std::string_view turn_key) {
  qv::MutexLock lock(mu_);
  return held_.emplace(std::string(connection_id), std::string(turn_key)).second;
}

void PendingTurnRegistry::release(std::string_view connection_id, std::string_view turn_key) {
  qv::MutexLock lock(mu_);
  held_.erase(std::pair{std::string(connection_id), std::string(turn_key)});
}

// Makes the entry with its lock on first use. The caller gets a shared handle and awaits the lock
// after the registry's mutex is free, so one busy chat does not block the others.
std::shared_ptr<TurnLock> BusyChatRegistry::chat_lock(std::string_view connection_id, std::string_view chat_key) {
  const auto key = busy_chat_key(connection_id, chat_key);
  qv::MutexLock lock(mu_);
  return chats_[key].turn_lock;
}

// Expects a key built by `busy_chat_key`. The entry is guarded only while `fn` runs, so `fn` must
// not keep the pointer or call back into the registry.
void BusyChatRegistry::with_entry(std::string_view key, const std::function<void(BusyChat*)>& fn) {
  qv::MutexLock lock(mu_);
  auto it = chats_.find(key);
  fn(it == chats_.end() ? nullptr : &it->second);
}

// ---- the area's state ----

std::shared_ptr<std::mutex> ChannelsState::start_lock(std::string_view id) {
  // Guards only the map. The caller locks the returned mutex afterwards, so a long start of one
  // connection does not delay the starts of others.
  qv::MutexLock lock(start_locks_mu_);
  auto& slot = start_locks_[std::string(id)];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

void PendingChannelApprovals::put(std::string request_id, PendingChannelApproval card) {
  qv::MutexLock lock(mu_);
  cards_.insert_or_assign(std::move(request_id), std::move(card));
}

std::optional<PendingChannelApproval> PendingChannelApprovals::find(std::string_view request_id) const {
  qv::MutexLock lock(mu_);
  auto it = cards_.find(request_id);
  if (it == cards_.end()) return std::nullopt;
  return it->second;
}

// Finds and removes in one hold, so when two callers end the same approval only one receives the
// card.
std::optional<PendingChannelApproval> PendingChannelApprovals::take(std::string_view request_id) {
  qv::MutexLock lock(mu_);
  auto it = cards_.find(request_id);
  if (it == cards_.end()) return std::nullopt;
  PendingChannelApproval card = std::move(it->second);
  cards_.erase(it);
  return card;
}

std::vector<std::string> PendingChannelApprovals::ids_in_chat(std::string_view connection_id,
                                                               std::string_view chat_key) const {
  std::vector<std::string> ids;
  qv::MutexLock lock(mu_);
  for (const auto& [id, card] : cards_)
    if (card.connection_id == connection_id && card.chat_key == chat_key) ids.push_back(id);
  return ids;
}

std::vector<PendingChannelApproval> PendingChannelApprovals::take_of_reply(std::uint64_t reply) {
  std::vector<PendingChannelApproval> taken;
  // Zero marks cards of background runs, which belong to no reply; without this check a zero would
  // take the cards of all those runs at once.
  if (reply == 0) return taken;
  qv::MutexLock lock(mu_);
  for (auto it = cards_.begin(); it != cards_.end();) {
    if (it->second.reply != reply) {
      ++it;
      continue;
    }
    taken.push_back(std::move(it->second));
    // The erased position is no longer valid, so the walk goes on from the one `erase` returns.
    it = cards_.erase(it);
  }
  return taken;
}

}  // namespace qv::channels
