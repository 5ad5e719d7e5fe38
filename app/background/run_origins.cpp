#include "app/background/run_origins.h"

#include <utility>

namespace qv::background {

std::optional<RunOrigin> RunOriginRegistry::insert(std::string_view key, RunOrigin origin) {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) {
    origins_.emplace(std::string(key), std::move(origin));
    return std::nullopt;
  }
  RunOrigin old = std::exchange(it->second, std::move(origin));
  return old;
}

std::optional<RunOrigin> RunOriginRegistry::find(std::string_view key) const {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) return std::nullopt;
  return it->second;
}

std::optional<RunOrigin> RunOriginRegistry::take(std::string_view key) {
  qv::MutexLock lock(mutex_);
  auto it = origins_.find(key);
  if (it == origins_.end()) return std::nullopt;
  RunOrigin origin = std::move(it->second);
  origins_.erase(it);
  return origin;
}

}  // namespace qv::background
