#include "app/bots/device_uses.h"

#include <map>
#include <mutex>

#include "app/core/thread_annotations.h"

namespace qv::bots {

namespace {

class UseCounts {
 public:
  void take(const std::string& companion) {
    std::lock_guard lock(mu_);
    ++counts_[companion];
  }
  // Lowers the count, not below 0, and forgets the companion at the last use.
  void give_back(std::string_view companion) {
    std::lock_guard lock(mu_);
    auto it = counts_.find(companion);
    if (it == counts_.end()) return;
    if (it->second <= 1) counts_.erase(it);
    else --it->second;
  }
  std::uint32_t count(std::string_view companion) const {
    std::lock_guard lock(mu_);
    auto it = counts_.find(companion);
    return it == counts_.end() ? 0 : it->second;
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::uint32_t, std::less<>> counts_ GUARDED_BY(mu_);
};

UseCounts& device_counts() {
  static UseCounts counts;
  return counts;
}

UseCounts& browser_counts() {
  static UseCounts counts;
  return counts;
}

}  // namespace

std::uint32_t device_use_count(std::string_view companion_id) { return device_counts().count(companion_id); }
std::uint32_t browser_use_count(std::string_view companion_id) { return browser_counts().count(companion_id); }

bool bot_device_in_use(std::string_view companion_id) { return device_use_count(companion_id) > 0; }

std::uint32_t browser_idle_limit_secs(std::string_view companion_id) {
  return browser_use_count(companion_id) > 0 ? kBrowserIdleInUseSecs : kBrowserIdleSecs;
}

// This build drives no bot computer, phone or browser session, so there is no last-used
// time to move when a use is given back.
DeviceUseGuard::DeviceUseGuard(std::string companion_id) : companion_(std::move(companion_id)) {
  device_counts().take(*companion_);
}

DeviceUseGuard::~DeviceUseGuard() {
  if (companion_) device_counts().give_back(*companion_);
}

BrowserUseGuard::BrowserUseGuard(std::string companion_id) : companion_(std::move(companion_id)) {
  browser_counts().take(*companion_);
}

BrowserUseGuard::~BrowserUseGuard() {
  if (companion_) browser_counts().give_back(*companion_);
}

}  // namespace qv::bots
