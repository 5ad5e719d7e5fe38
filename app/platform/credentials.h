#pragma once
// The credential store: one secret per named entry under the service
// `com.drevamon.quonvelli`. Linux: the Secret Service through libsecret when a session bus
// with a secret service answers; otherwise an in-memory store for that run (one log line).
// Never a plain file. libsecret is loaded at run time, the first time a secret is needed.
//
// Thread safety: implementations are safe to call from any thread.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/result.h"

namespace qv::platform {

inline constexpr std::string_view kCredentialService = "com.drevamon.quonvelli";

// Where a store keeps its entries, as the settings window shows it.
inline constexpr std::string_view kSecretServicePlace = "Secret Service";
inline constexpr std::string_view kMemoryPlace = "Memory for this run (not saved)";

class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The secret of `entry`, or nullopt when there is none.
  virtual Result<std::optional<std::string>> read(std::string_view entry) = 0;
  // Creates or replaces the entry.
  virtual Result<void> write(std::string_view entry, std::string_view secret) = 0;
  // Removes the entry; removing an absent entry succeeds.
  virtual Result<void> remove(std::string_view entry) = 0;
  // Where the entries are kept; a store that says nothing keeps them in memory.
  virtual std::string_view place() const { return kMemoryPlace; }
};

// An in-memory store: what tests use, and the fallback when no secret service answers.
std::unique_ptr<CredentialStore> make_memory_credential_store();

// How long opening the store waits for the session bus and the secret service to answer.
inline constexpr std::chrono::milliseconds kSecretProbeTimeout{1500};

// How long one read, write or removal waits for the Secret Service, an unlock prompt
// included; past it the call fails with its sentence ("... Operation was cancelled.").
inline constexpr std::chrono::milliseconds kSecretCallTimeout{30'000};

// The library Debian's libsecret-1-0 package ships.
inline constexpr const char* kSecretLibrary = "libsecret-1.so.0";

// The Secret Service store (one item per entry, schema "com.drevamon.quonvelli" with the
// attributes `service` and `entry`) when a session bus with a secret service answers
// within `probe_timeout`; a bus address of "autolaunch:" is not started. Else a failure,
// also when `library` cannot be loaded or lacks a function the store calls. Each of its
// calls waits at most `call_timeout`.
Result<std::unique_ptr<CredentialStore>> open_secret_service_store(
    std::chrono::milliseconds probe_timeout = kSecretProbeTimeout, const char* library = kSecretLibrary,
    std::chrono::milliseconds call_timeout = kSecretCallTimeout);

// The Secret Service store when one answers, else the in-memory fallback with one log line.
// Nothing is probed or loaded until the first read, write, removal or place asked of it.
std::unique_ptr<CredentialStore> open_credential_store();

// For the exit: ends the Secret Service calls in flight, each with its sentence, and any
// call after this fails the same way at once, so no prompt or silent service holds the stop.
void end_credential_calls();

}  // namespace qv::platform
