#pragma once
// Unlocking the vault with the account's own sign-in: the person types the password of the
// account that runs the program into the system's credential prompt, and the platform checks
// it. Here no consent facility exists (both probes answer false), so the method is always
// "password". At most three tries; a wrong password asks again in the wrong-password state.
//
// Thread safety: `unlock` blocks until the person answers and runs on a blocking thread;
// only one prompt is open at a time (a second request fails at once).

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/platform/account.h"

namespace qv::vault {

class UnlockState;

inline constexpr std::string_view kDefaultPromptText = "Unlock your Quonvelli vault";

using AccountChecker = std::function<platform::AccountCheck(std::string_view password)>;

class AccountUnlock {
 public:
  AccountUnlock(UnlockState& unlock, platform::CredentialPrompt& prompt, AccountChecker check);

  // True when verified (the vault is open), false when the person cancelled.
  Result<bool> unlock(const std::optional<std::string>& prompt_text);
  // Whether a consent facility exists; none here.
  bool hello_available() const { return false; }
  // Whether the credential prompt can open at all (its program and a session are there).
  bool prompt_available() const { return !prompt_.unavailable(); }

 private:
  UnlockState& unlock_;
  platform::CredentialPrompt& prompt_;
  AccountChecker check_;
  std::atomic<bool> prompt_open_{false};
};

}  // namespace qv::vault
