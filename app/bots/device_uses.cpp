/*
 * Counts the running uses of each companion's devices and picks the longer idle limit while a
 * count is above zero. A guard takes one use when built and gives it back when dropped. The counts
 * change under `mu_`, but the listener is told after the lock is released, so it may take locks of
 * its own.
 */
#include "app/bots/device_uses.h"

namespace qv::bots {

void UseCounts::take(const std::string& companion) {
  qv::MutexLock lock(mu_);
  ++counts_[companion];
}

void UseCounts::give_back(std::string_view companion) {
  {
    qv::MutexLock lock(mu_);
    auto it = counts_.find(companion);
    // A companion without a count returns here, so the listener is not told.
    if (it == counts_.end()) return;
    if (it->second <= 1) counts_.erase(it);
    else --it->second;
  }
  if (given_back_ != nullptr) given_back_->given_back(companion);
}

std::uint32_t UseCounts::count(std::string_view companion) const {
  qv::MutexLock lock(mu_);
  auto it = counts_.find(companion);
  return it == counts_.end() ? 0 : it->second;
}

bool DeviceUses::bot_device_in_use(std::string_view companion_id) const { return device_use_count(companion_id) > 0; }

std::uint32_t DeviceUses::browser_idle_limit_secs(std::string_view companion_id) const {
  return browser_use_count(companion_id) > 0 ? kBrowserIdleInUseSecs : kBrowserIdleSecs;
}

std::uint32_t DeviceUses::phone_idle_limit_secs(std::string_view companion_id) const {
  return bot_device_in_use(companion_id) ? kPhoneIdleInUseSecs : kPhoneIdleSecs;
}

UseGuard::UseGuard(UseCounts& counts, std::string companion_id)
    : counts_(&counts), companion_(std::move(companion_id)) {
  counts_->take(*companion_);
}

UseGuard::~UseGuard() {
  if (companion_) counts_->give_back(*companion_);
}

}  // namespace qv::bots
