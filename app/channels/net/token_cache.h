#pragma once
// The access tokens that adapters fetched (Google Chat, Teams, ...), kept until shortly before
// they expire, so a busy connection signs in about once an hour and a settings check leaves
// its token for the runner. Never written to disk.
//
// Thread safety: safe from any thread; the lock is held only for one lookup or change, never
// across the request that fetches a token.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/core/mutex.h"

namespace qv::channels {

class AccessTokenCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  explicit AccessTokenCache(Now now = Clock::now) : now_(std::move(now)) {}

  // The token of the adapter's `key` while more than `margin` of its life is left.
  std::optional<std::string> find(std::string_view adapter, std::string_view key, Clock::duration margin) const EXCLUDES(mu_);
  // Replaces what the key held; the token lives `lifetime` from now.
  void put(std::string_view adapter, std::string_view key, std::string token, Clock::duration lifetime)
      EXCLUDES(mu_);
  // Every token of one adapter, as after the service refused one of them.
  void forget(std::string_view adapter) EXCLUDES(mu_);
  // The one token of the adapter's `key`.
  void forget(std::string_view adapter, std::string_view key) EXCLUDES(mu_);

 private:
  struct Entry {
    Clock::time_point expiry;
    std::string token;
  };
  const Now now_;
  mutable Mutex mu_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_ GUARDED_BY(mu_);
};

}  // namespace qv::channels
