/*
 * Keeps track of which room or group run is going on, lets it be stopped by id, and records which
 * turn belongs to which thread. A run takes the gate, then marks itself begun, which clears the
 * old stop signal, and ends by emptying its slot. Values leave the slots and the thread table as
 * copies, so nothing refers to guarded data after the lock is gone.
 */
#include "app/rooms/run_state.h"

namespace qv::rooms {

void RoomGroupGate::release() {
  // Makes a second call harmless: the destructor also releases, and by then another run may hold
  // the flag, which must not be cleared.
  if (busy_ == nullptr) return;
  busy_->store(false);
  busy_ = nullptr;
}

std::optional<RoomGroupGate> RunState::acquire_gate() {
  bool expected = false;
  // Tests and sets in one atomic step, so of two runs starting together exactly one gets the gate.
  if (!busy_.compare_exchange_strong(expected, true)) return std::nullopt;
  return RoomGroupGate(&busy_);
}

void RunState::Slot::set(std::optional<std::string> value) {
  qv::MutexLock lock(mu_);
  id_ = std::move(value);
}

std::optional<std::string> RunState::Slot::get() const {
  qv::MutexLock lock(mu_);
  return id_;
}

void RunState::begin_room_run(std::string_view room_id) {
  // Lowered before the id is published. In the other order, a stop requested right after the id
  // became visible could be wiped out.
  room_stop_->reset();
  room_.set(std::string(room_id));
}
void RunState::end_room_run() { room_.set(std::nullopt); }
std::optional<std::string> RunState::active_room_run() const { return room_.get(); }
bool RunState::room_stop_requested() const { return room_stop_->requested(); }
bool RunState::request_room_stop(std::string_view room_id) {
  auto active = active_room_run();
  // A stop meant for a room that is no longer running must not hit the run that followed it.
  if (!active || *active != room_id) return false;
  room_stop_->request();
  return true;
}

void RunState::begin_group_run(std::string_view group_id) {
  // Same order as for rooms: clear the signal, then publish the id.
  group_stop_->reset();
  group_.set(std::string(group_id));
}
void RunState::end_group_run() { group_.set(std::nullopt); }
std::optional<std::string> RunState::active_group_run() const { return group_.get(); }
bool RunState::group_stop_requested() const { return group_stop_->requested(); }
bool RunState::request_group_stop(std::string_view group_id) {
  auto active = active_group_run();
  if (!active || *active != group_id) return false;
  group_stop_->request();
  return true;
}

void RunState::register_thread(ThreadInfo info) {
  qv::MutexLock lock(threads_mu_);
  // Copied first because `info` is moved from in the call that also needs its key.
  const std::string key = info.thread_key;
  threads_.insert_or_assign(key, std::move(info));
}

void RunState::unregister_thread(std::string_view thread_key) {
  qv::MutexLock lock(threads_mu_);
  // An unknown key is ignored, so unregistering twice does no harm.
  if (auto it = threads_.find(thread_key); it != threads_.end()) threads_.erase(it);
}

std::optional<ThreadInfo> RunState::registered_thread(std::string_view thread_key) const {
  qv::MutexLock lock(threads_mu_);
  auto it = threads_.find(thread_key);
  if (it == threads_.end()) return std::nullopt;
  return it->second;
}

}  // namespace qv::rooms
