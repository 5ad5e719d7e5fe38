#pragma once
// The vault's one process-wide unlock: open after a sign-in check or the vault password,
// closed again 300 idle seconds after the last use, at the first check 5 or more seconds
// after the unlock that finds the desktop session locked, or on request. Nothing of it is
// stored, so every start begins locked. Time comes from an injected monotonic clock.
//
// Thread safety: every member may be called from any thread; one lock guards the instant,
// held through a check (the session probe included).

#include <chrono>
#include <functional>
#include <optional>
#include <string_view>

#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::platform {
class SessionLock;
}

namespace qv::vault {

inline constexpr std::string_view kVaultLocked = "The vault is locked. Unlock it to continue.";
inline constexpr std::string_view kVaultWindowsOnly = "Only the island or Workspace can read the vault.";
inline constexpr std::chrono::seconds kUnlockLifetime{300};
inline constexpr std::chrono::seconds kSessionGrace{5};

// Passes for exactly "island" or "workspace".
Result<void> require_vault_window(std::string_view window);

using MonotonicClock = std::function<std::chrono::steady_clock::time_point()>;

class UnlockState {
 public:
  // `session` may be null: the session never counts as locked then.
  explicit UnlockState(platform::SessionLock* session, MonotonicClock now = std::chrono::steady_clock::now);

  // Whether the vault is open now; never extends the unlock.
  bool is_unlocked() EXCLUDES(mu_);
  // Passes when open and restarts the 300 seconds; else the locked sentence.
  Result<void> require_unlocked() EXCLUDES(mu_);
  void mark_unlocked() EXCLUDES(mu_);
  void lock() EXCLUDES(mu_);
  // Whether the desktop session is locked now.
  bool session_locked() const;

 private:
  platform::SessionLock* session_;
  MonotonicClock now_;
  Mutex mu_;
  std::optional<std::chrono::steady_clock::time_point> unlocked_at_ GUARDED_BY(mu_);
};

}  // namespace qv::vault
