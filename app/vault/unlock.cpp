/*
 * Keeps the vault's open state as a single optional instant: empty means locked, set means open
 * and counted from then. Unlocking and each permitted use set it to the present, while a check
 * that finds it too old clears it.
 */
#include "app/vault/unlock.h"

#include "app/platform/session_lock.h"

namespace qv::vault {

Result<void> require_vault_window(std::string_view window) {
  if (window == "island" || window == "workspace") return {};
  return fail(std::string(kVaultWindowsOnly));
}

UnlockState::UnlockState(platform::SessionLock* session, MonotonicClock now)
    : session_(session), now_(std::move(now)) {}

bool UnlockState::session_locked() const { return session_ != nullptr && session_->locked(); }

bool UnlockState::is_unlocked() {
  MutexLock lock(mu_);
  if (!unlocked_at_) return false;
  const auto now = now_();
  // A stored instant after the present reading has no elapsed time: still open, no probe.
  if (now < *unlocked_at_) return true;
  const auto whole = std::chrono::duration_cast<std::chrono::seconds>(now - *unlocked_at_);
  // Whole seconds are compared, so 4.9 s counts as 4 and the session is not probed. From 5 s a
  // locked session closes the vault; at 300 s it closes without a probe.
  if (whole >= kUnlockLifetime || (whole >= kSessionGrace && session_locked())) {
    // Clearing makes the closing last: unlocking the desktop afterwards does not reopen the vault.
    unlocked_at_.reset();
    return false;
  }
  return true;
}

Result<void> UnlockState::require_unlocked() {
  if (!is_unlocked()) return fail(std::string(kVaultLocked));
  MutexLock lock(mu_);
  unlocked_at_ = now_();
  return {};
}

void UnlockState::mark_unlocked() {
  MutexLock lock(mu_);
  unlocked_at_ = now_();
}

void UnlockState::lock() {
  MutexLock lock(mu_);
  unlocked_at_.reset();
}

}  // namespace qv::vault
