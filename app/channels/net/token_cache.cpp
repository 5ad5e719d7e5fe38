/*
 * Keeps tokens in one map under an (adapter, key) pair, each with an absolute expiry fixed at put.
 * An expired entry is refused by find but stays in the map until put replaces it or forget erases
 * it.
 */
#include "app/channels/net/token_cache.h"

namespace qv::channels {

std::optional<std::string> AccessTokenCache::find(std::string_view adapter, std::string_view key,
                                                  Clock::duration margin) const {
  const auto now = now_();
  MutexLock lock(mu_);
  const auto found = entries_.find(std::pair<std::string, std::string>(adapter, key));
  // The bound is exclusive: with a margin of 60 s, a token with exactly 60 s left is refused.
  if (found == entries_.end() || now + margin >= found->second.expiry) return std::nullopt;
  return found->second.token;
}

void AccessTokenCache::put(std::string_view adapter, std::string_view key, std::string token,
                           Clock::duration lifetime) {
  const auto expiry = now_() + lifetime;
  MutexLock lock(mu_);
  entries_.insert_or_assign(std::pair<std::string, std::string>(adapter, key), Entry{expiry, std::move(token)});
}

void AccessTokenCache::forget(std::string_view adapter) {
  MutexLock lock(mu_);
  // erase returns the next iterator, since the erased one must not be advanced.
  for (auto it = entries_.begin(); it != entries_.end();) it = it->first.first == adapter ? entries_.erase(it) : std::next(it);
}

void AccessTokenCache::forget(std::string_view adapter, std::string_view key) {
  MutexLock lock(mu_);
  entries_.erase(std::pair<std::string, std::string>(adapter, key));
}

}  // namespace qv::channels
