#pragma once
// What several tasks share about one connection's OAuth sign-in: the running sign-ins, the
// last failed sign-in's text, one token lock per connection and a change counter per
// connection, with the check that a connection did not change under a running operation and
// the recording of a sign-in's end.
//
// Thread safety: four process-wide maps keyed by the connection's id, each behind its own
// lock, created on first use and kept until exit. Where several are held the order is: the
// connection's token lock (asynchronous, held across network requests), the sign-ins lock,
// the credential-change registry, the sign-in errors lock, the revisions lock. The other
// locks are held only for map work and around a credential write that must not be
// separated from its check.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "app/async/stop_signal.h"
#include "app/async/task.h"
#include "app/connectors/connectors.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::connectors::oauth {

inline constexpr std::string_view kConnectionChanged =
    "The connection changed or was disabled during authorization. No credential was saved.";

// A running sign-in: the attempt token proves that a later step still acts for the sign-in
// that started it; the cancel signal ends its callback task (a request made before the task
// waits is kept, so the task ends as soon as it starts waiting).
struct SignIn {
  std::string attempt;
  std::shared_ptr<StopSignal> cancel;
};

// The running sign-ins, one at most per connection, while a `SignIns` is held.
class SignIns {
 public:
  SignIns();
  ~SignIns();
  SignIns(const SignIns&) = delete;
  SignIns& operator=(const SignIns&) = delete;

  bool contains(std::string_view id) const;
  // Replaces an entry of the same connection.
  void insert(std::string_view id, SignIn sign_in);
  std::optional<std::string> attempt(std::string_view id) const;
  std::optional<SignIn> remove(std::string_view id);

 private:
  std::unique_lock<std::mutex> lock_;
};

// Each under the sign-ins lock for one call.
bool sign_in_running(std::string_view id);
// Removes the entry and raises its cancel signal; false when none was running.
bool cancel_sign_in(std::string_view id);

// The last failed sign-in's text of each connection.
std::optional<std::string> last_sign_in_error(std::string_view id);
void set_sign_in_error(std::string_view id, std::string text);
void clear_sign_in_error(std::string_view id);

// One holder at a time; waiters queue without holding a thread. Held while it lives.
class TokenLockHold {
 public:
  TokenLockHold(TokenLockHold&& other) noexcept;
  TokenLockHold& operator=(TokenLockHold&&) = delete;
  ~TokenLockHold();

 private:
  friend class TokenLock;
  struct Impl;
  explicit TokenLockHold(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

class TokenLock {
 public:
  TokenLock();
  ~TokenLock();
  // Waits its turn (a cancellation of the waiting task ends the wait with an exception).
  Task<TokenLockHold> acquire();
  // The hold when it is free now.
  std::optional<TokenLockHold> try_acquire();

 private:
  std::shared_ptr<TokenLockHold::Impl> impl_;
};

// The connection's lock, made on first use and never removed.
std::shared_ptr<TokenLock> connection_token_lock(std::string_view id);

// The change counters while a `Revisions` is held; a connection never bumped reads 0.
class Revisions {
 public:
  Revisions();
  ~Revisions();
  Revisions(const Revisions&) = delete;
  Revisions& operator=(const Revisions&) = delete;

  std::uint64_t read(std::string_view id) const;
  void bump(std::string_view id);

 private:
  std::unique_lock<std::mutex> lock_;
};

std::uint64_t oauth_revision(std::string_view id);
void bump_oauth_revision(std::string_view id);

// Finds the connection again: it must be enabled, use "oauth", and have the snapshot's OAuth
// settings and endpoint; else `kConnectionChanged`. A failed lookup passes its own text.
Result<void> check_connection_unchanged(const ApiConnection& snapshot);

struct SignInEnd {
  const settings::Credentials* store = nullptr;
  ipc::EventSink* events = nullptr;  // null: nothing is announced
};

// Records the end of the sign-in `attempt` of `snapshot`'s connection: a stored outcome is
// saved when the connection is unchanged, the entry is removed, the last error is set or
// cleared, and "connectors-changed" goes to the settings and workspace windows. A sign-in
// that is no longer registered under `attempt` changes nothing.
void finish_connector_sign_in(const ApiConnection& snapshot, std::string_view attempt,
                              std::variant<Stored, std::string> outcome, const SignInEnd& end);

}  // namespace qv::connectors::oauth
