#pragma once
// The signed-in account: its identity, the check that a password is this account's own, and
// the prompt that asks for it. Linux: the user id stands for the security identifier, PAM
// (service "quonvelli") checks the password of the current user only, and the prompt is a
// zenity entry with hidden text. A result code follows the Windows ones the callers know:
// 0 accepted, 1326 wrong password, 1223 cancelled prompt, anything else another failure.
//
// Thread safety: every function may be called from any thread; a check and a prompt block
// until answered, so they run on blocking threads.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::platform {

inline constexpr int kLogonAccepted = 0;
inline constexpr int kLogonWrongPassword = 1326;
inline constexpr int kPromptCancelled = 1223;
inline constexpr std::string_view kPamService = "quonvelli";

// This process's account as text (the user id); the same text on every call.
std::optional<std::string> current_user_sid();

struct AccountCheck {
  int code = kLogonAccepted;
  std::string user;                       // the account the check was made for
  std::optional<std::string> proved_sid;  // the account the password proved, when accepted
};

// Whether `password` is the current account's; the password is never kept or logged.
AccountCheck check_account_password(std::string_view password, std::string_view service = kPamService);

struct PromptAnswer {
  int code = 0;          // 0 answered, 1223 cancelled, other: the prompt failed
  std::string password;  // the caller clears it after use
};

class CredentialPrompt {
 public:
  virtual ~CredentialPrompt() = default;
  // Asks for the account password; `previous_error` 1326 shows the wrong-password state.
  virtual PromptAnswer ask(std::string_view message, std::string_view caption, int previous_error) = 0;
  // Why no prompt can open here (what it needs and where to get it), or nothing when one can.
  virtual std::optional<std::string> unavailable() const { return std::nullopt; }
};

// zenity found through the trusted program search, with a display present; without either
// every prompt fails, and `unavailable` says which is missing.
std::unique_ptr<CredentialPrompt> open_credential_prompt();

}  // namespace qv::platform
