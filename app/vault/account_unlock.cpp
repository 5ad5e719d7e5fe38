/*
 * Runs the credential prompt loop and opens the shared unlock state only after both the password
 * and the identity of its account have been checked. An atomic flag admits one caller, the session
 * lock is tested before the prompt appears, and each non-empty answer goes through the injected
 * checker. Cancelling gives false, while a refusal gives an error whose sentence can be shown as
 * it is.
 */
#include "app/vault/account_unlock.h"

#include "app/core/log.h"
#include "app/platform/crypto.h"
#include "app/platform/wording.h"
#include "app/vault/unlock.h"

namespace qv::vault {

namespace {

// Clears the flag when the scope ends, so each return of `unlock` lets the next prompt open. Build
// it only after winning the flag: a refused caller that built one would release the flag of the
// prompt still running.
struct PromptOpen {
  std::atomic<bool>& flag;
  ~PromptOpen() { flag.store(false); }
};

}  // namespace

AccountUnlock::AccountUnlock(UnlockState& unlock, platform::CredentialPrompt& prompt, AccountChecker check)
    : unlock_(unlock), prompt_(prompt), check_(std::move(check)) {}

Result<bool> AccountUnlock::unlock(const std::optional<std::string>& prompt_text) {
  bool expected = false;
  if (!prompt_open_.compare_exchange_strong(expected, true)) return fail("An unlock prompt is already open.");
  PromptOpen open{prompt_open_};
  const std::string text = prompt_text.value_or(std::string(kDefaultPromptText));
  const platform::PlatformWording& words = platform::platform_wording();
  if (unlock_.session_locked())
    return fail(fmt::format("Your {} session is locked. Sign back in to unlock the vault.", words.system));
  if (auto missing = prompt_.unavailable()) return fail(std::move(*missing));
  // Handed to the prompt as the last failure: 0 on the first ask, `kLogonWrongPassword` on the
  // second and third.
  int previous = 0;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    platform::PromptAnswer answer = prompt_.ask(text, "Quonvelli", previous);
    if (answer.code == platform::kPromptCancelled) return false;
    if (answer.code != 0) {
      platform::cleanse(answer.password);
      return fail(fmt::format("The {} credential prompt failed.", words.system));
    }
    if (answer.password.empty())
      return fail(fmt::format("This account has no {} password. {}", words.system, words.passwordless_account));
    platform::AccountCheck check = check_(answer.password);
    platform::cleanse(answer.password);
    if (check.code != platform::kLogonAccepted) {
      append_app_log(fmt::format("vault: {} for {} failed with {} {} (attempt {} of 3)", words.account_check, check.user,
                                 words.account_check_code, check.code, attempt));
      // Only a wrong password leads to another try; any other code ends the loop, whichever
      // attempt it is.
      if (check.code != platform::kLogonWrongPassword)
        return fail(fmt::format(
            "{} could not verify this account. Use the password for the account this PC signs in with.", words.system));
      if (attempt == 3) return fail(fmt::format("That password did not match this {} account.", words.system));
      previous = platform::kLogonWrongPassword;
      continue;
    }
    // An accepted password may still belong to a different account, so the SID it proved must
    // equal that of the user running the program. An SID missing on either side counts as a
    // mismatch, and no further try is given.
    const auto ours = platform::current_user_sid();
    if (!check.proved_sid || !ours || *check.proved_sid != *ours) {
      append_app_log(fmt::format("vault: {} for {} proved a different account", words.account_check, check.user));
      return fail("That password belongs to another account. Use the password for the account this PC signs in with.");
    }
    unlock_.mark_unlocked();
    return true;
  }
  return false;
}

}  // namespace qv::vault
