#pragma once
// The vault's own password: a salted PBKDF2-HMAC-SHA256 verifier in the credential entry
// `vault-password-v1` ("pbkdf2-sha256$600000$salt$key", unpadded standard Base64), checked
// with growing waits after repeated failures, whose record {"failures":N,"last":T} lives in
// `vault-password-attempts-v1`. The password itself never reaches a file, a log or a window.
//
// Thread safety: every member may be called from any thread. Checks are serialised by their
// own lock, held through the derivation; each cache has its own lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/clock.h"
#include "app/core/mutex.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::vault {

class UnlockState;

inline constexpr std::string_view kVerifierEntry = "vault-password-v1";
inline constexpr std::string_view kAttemptsEntry = "vault-password-attempts-v1";
inline constexpr std::uint32_t kVerifierIterations = 600000;
// A stored count above this reads as a damaged verifier: a tampered count must not hold a
// check for hours.
inline constexpr std::uint32_t kMaxVerifierIterations = 10000000;

struct Verifier {
  std::uint32_t iterations = 0;
  std::string salt;
  std::string key;
};

// The verifier's fields, or none when the text breaks any rule of its form.
std::optional<Verifier> parse_vault_verifier(std::string_view text);
std::string vault_verifier_text(const Verifier& verifier);

struct Attempts {
  std::uint32_t failures = 0;
  std::uint64_t last = 0;  // whole seconds since 1970 of the last failure
};
// The record, or none when it is unreadable (which counts as no failures).
std::optional<Attempts> parse_vault_attempts(std::string_view text);
// How long after `last` the next check waits, in seconds: none below 5 failures, then
// 30 doubling per failure, at most 900.
std::uint64_t vault_password_wait(std::uint32_t failures);

class VaultPassword {
 public:
  VaultPassword(settings::Credentials credentials, UnlockState& unlock, Clock clock = {});

  // Only while unlocked; at least 8 characters and at most 1024 bytes.
  Result<void> store(std::string_view password);
  // Unlocks the vault when the password is right.
  Result<void> check(std::string_view password) EXCLUDES(check_mu_);
  Result<void> remove();
  // Whether a verifier is stored; false when the store cannot say.
  bool is_set();

  Result<std::optional<std::string>> load_verifier();
  Attempts read_attempts() EXCLUDES(attempts_mu_);
  void write_attempts(Attempts attempts) EXCLUDES(attempts_mu_);

 private:
  // Writes the record to its entry (deletes it for no failures), leaving the cache alone.
  Result<void> save_attempts(Attempts attempts);

  settings::Credentials credentials_;
  UnlockState& unlock_;
  Clock clock_;
  Mutex check_mu_;
  Mutex attempts_mu_;
  std::optional<Attempts> attempts_ GUARDED_BY(attempts_mu_);
  Mutex set_mu_;
  std::optional<bool> set_ GUARDED_BY(set_mu_);
};

}  // namespace qv::vault
