#include "app/shell/desktop/island_control.h"

namespace qv::shell::desktop {

void IslandControl::store_rect(const IslandRect& rect) {
  {
    qv::MutexLock lock(rect_lock_);
    rect_ = rect;
  }
  nudge();
}

IslandRect IslandControl::rect() const {
  qv::MutexLock lock(rect_lock_);
  return rect_;
}

void IslandControl::set_polling(bool polling) {
  qv::MutexLock lock(flags_lock_);
  polling_ = polling;
  ++wake_seq_;
  wake_.notify_all();
}

bool IslandControl::polling() const {
  qv::MutexLock lock(flags_lock_);
  return polling_;
}

void IslandControl::wake() {
  qv::MutexLock lock(flags_lock_);
  ++wake_seq_;
  wake_.notify_all();
}

void IslandControl::nudge() {
  qv::MutexLock lock(flags_lock_);
  nudged_ = true;
  if (resting_) wake_.notify_all();
}

bool IslandControl::wait_until_polling() {
  qv::MutexLock lock(flags_lock_);
  wake_.wait(flags_lock_, [&]() REQUIRES(flags_lock_) { return polling_ || shut_down_; });
  return !shut_down_;
}

bool IslandControl::wait_tick(std::chrono::milliseconds interval, bool resting) {
  qv::MutexLock lock(flags_lock_);
  if (shut_down_) return false;
  if (!polling_) return false;
  const auto seq = wake_seq_;
  resting_ = resting;
  // A nudge that came during the last tick may have missed what that tick read.
  wake_.wait_for(flags_lock_, interval, [&]() REQUIRES(flags_lock_) {
    return wake_seq_ != seq || shut_down_ || (resting && nudged_);
  });
  resting_ = false;
  nudged_ = false;
  return !shut_down_;
}

bool IslandControl::wait_woken() {
  qv::MutexLock lock(flags_lock_);
  if (shut_down_) return false;
  if (!polling_) return false;
  const auto seq = wake_seq_;
  wake_.wait(flags_lock_, [&]() REQUIRES(flags_lock_) { return wake_seq_ != seq || shut_down_; });
  return !shut_down_;
}

void IslandControl::shut_down() {
  qv::MutexLock lock(flags_lock_);
  shut_down_ = true;
  wake_.notify_all();
}

bool IslandControl::is_shut_down() const {
  qv::MutexLock lock(flags_lock_);
  return shut_down_;
}

}  // namespace qv::shell::desktop
