/*
 * Keeps the state that a sign-in's start, its end and token refreshes share, in process-wide maps
 * behind separate mutexes. SignIns and Revisions are guards: the constructor takes the map's mutex
 * and the end of the object releases it, so a check and the write that depends on it can sit
 * inside one guard's life. These mutexes are not recursive, so a thread that holds a guard must
 * not call a free function that builds the same guard. The token lock is a channel instead,
 * because its holder may suspend across network requests.
 */
#include "app/connectors/oauth_sessions.h"

#include <map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/system_executor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/connectors/mcp_settings.h"
#include "app/ipc/events.h"

namespace qv::connectors::oauth {
namespace {

// The four registries; each map is touched only under its own mutex.
struct Registries {
  std::mutex sign_ins_mu;
  std::map<std::string, SignIn, std::less<>> sign_ins;
  std::mutex errors_mu;
  std::map<std::string, std::string, std::less<>> errors;
  std::mutex locks_mu;
  std::map<std::string, std::shared_ptr<TokenLock>, std::less<>> locks;
  std::mutex revisions_mu;
  std::map<std::string, std::uint64_t, std::less<>> revisions;
};

Registries& registries() {
  // Never deleted, so a task still running while static objects are destroyed at exit finds valid
  // maps and mutexes.
  static Registries* kept = new Registries();  // kept until exit
  return *kept;
}

}  // namespace

SignIns::SignIns() : lock_(registries().sign_ins_mu) {}
SignIns::~SignIns() = default;

bool SignIns::contains(std::string_view id) const { return registries().sign_ins.contains(id); }

void SignIns::insert(std::string_view id, SignIn sign_in) {
  auto& map = registries().sign_ins;
  map.insert_or_assign(std::string(id), std::move(sign_in));
}

// Returns a copy, which stays valid after the guard is gone; the answer itself holds only while
// the guard does.
std::optional<std::string> SignIns::attempt(std::string_view id) const {
  auto& map = registries().sign_ins;
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  return it->second.attempt;
}

std::optional<SignIn> SignIns::remove(std::string_view id) {
  auto& map = registries().sign_ins;
  auto it = map.find(id);
  if (it == map.end()) return std::nullopt;
  SignIn out = std::move(it->second);
  map.erase(it);
  return out;
}

bool sign_in_running(std::string_view id) { return SignIns().contains(id); }

bool cancel_sign_in(std::string_view id) {
  // The temporary guard dies at the end of this statement, so the cancel signal below is raised
  // without the sign-ins mutex held.
  auto removed = SignIns().remove(id);
  if (!removed) return false;
  if (removed->cancel) removed->cancel->request();
  return true;
}

std::optional<std::string> last_sign_in_error(std::string_view id) {
  auto& r = registries();
  std::lock_guard lock(r.errors_mu);
  auto it = r.errors.find(id);
  if (it == r.errors.end()) return std::nullopt;
  return it->second;
}

void set_sign_in_error(std::string_view id, std::string text) {
  auto& r = registries();
  std::lock_guard lock(r.errors_mu);
  r.errors.insert_or_assign(std::string(id), std::move(text));
}

void clear_sign_in_error(std::string_view id) {
  auto& r = registries();
  std::lock_guard lock(r.errors_mu);
  if (auto it = r.errors.find(id); it != r.errors.end()) r.errors.erase(it);
}

// A channel with room for one message is a lock: sending takes it (waiting while the one
// message is there), taking the message out releases it to the longest waiter.
struct TokenLockHold::Impl {
  // The system executor ties the channel to no particular event loop, and the concurrent variant
  // lets holders on different threads use it.
  asio::experimental::concurrent_channel<void(boost::system::error_code)> channel{asio::system_executor(), 1};
};

// The moved-from hold is left with a null impl_, so its destructor releases nothing and the lock
// is given back exactly once.
TokenLockHold::TokenLockHold(TokenLockHold&& other) noexcept : impl_(std::move(other.impl_)) {}

TokenLockHold::~TokenLockHold() {
  if (impl_) impl_->channel.try_receive([](boost::system::error_code) {});
}

TokenLock::TokenLock() : impl_(std::make_shared<TokenLockHold::Impl>()) {}
TokenLock::~TokenLock() = default;

Task<TokenLockHold> TokenLock::acquire() {
  // This copy keeps the channel alive through the wait and then becomes the hold's own reference.
  // If the wait throws, no hold is made and nothing has to be released.
  auto impl = impl_;
  co_await impl->channel.async_send(boost::system::error_code(), asio::use_awaitable);
  co_return TokenLockHold(std::move(impl));
}

std::optional<TokenLockHold> TokenLock::try_acquire() {
  if (!impl_->channel.try_send(boost::system::error_code())) return std::nullopt;
  return TokenLockHold(impl_);
}

std::shared_ptr<TokenLock> connection_token_lock(std::string_view id) {
  auto& r = registries();
  std::lock_guard lock(r.locks_mu);
  auto it = r.locks.find(id);
  // Lookup and creation share one locked section, so two first callers for the same id get the
  // same lock.
  if (it == r.locks.end()) it = r.locks.emplace(std::string(id), std::make_shared<TokenLock>()).first;
  return it->second;
}

Revisions::Revisions() : lock_(registries().revisions_mu) {}
Revisions::~Revisions() = default;

std::uint64_t Revisions::read(std::string_view id) const {
  auto& map = registries().revisions;
  auto it = map.find(id);
  return it == map.end() ? 0 : it->second;
}

void Revisions::bump(std::string_view id) {
  auto& map = registries().revisions;
  auto it = map.find(id);
  // A new entry starts at 0 and is raised at once, so the first bump gives 1 and differs from the
  // 0 that a reader saw before the entry existed.
  if (it == map.end()) it = map.emplace(std::string(id), 0).first;
  ++it->second;
}

std::uint64_t oauth_revision(std::string_view id) { return Revisions().read(id); }
void bump_oauth_revision(std::string_view id) { Revisions().bump(id); }

Result<void> check_connection_unchanged(const ApiConnection& snapshot) {
  auto current = find_connector(snapshot.id);
  if (!current) return std::move(current).error();
  // The snapshot is compared with a fresh lookup. The answer describes that moment only, so
  // callers repeat the check after a network request and before saving.
  if (!current->enabled || current->auth != "oauth" || current->oauth != snapshot.oauth ||
      current->endpoint != snapshot.endpoint)
    return fail(std::string(kConnectionChanged));
  return ok();
}

void finish_connector_sign_in(const ApiConnection& snapshot, std::string_view attempt,
                              std::variant<Stored, std::string> outcome, const SignInEnd& end) {
  // Held to the end of the function: a cancellation either removed the entry before this line, and
  // nothing is saved, or waits until the outcome is recorded.
  SignIns sign_ins;
  const auto registered = sign_ins.attempt(snapshot.id);
  // Example: attempt A is cancelled and B registers for the same connection; A's late end finds B
  // here and leaves B's entry and error text alone.
  if (!registered || *registered != attempt) return;
  std::optional<std::string> error;
  if (auto* stored = std::get_if<Stored>(&outcome)) {
    // The change object lives to the end of this block and so spans both the unchanged check and
    // the save.
    auto change = begin_credential_change(snapshot.id);
    if (!change) {
      error = change.error().message;
    } else if (auto unchanged = check_connection_unchanged(snapshot); !unchanged) {
      error = unchanged.error().message;
    } else if (end.store == nullptr) {
      error = "The credential store is not available.";
    } else if (auto saved = save_stored_credential(*end.store, snapshot.id, *stored); !saved) {
      error = saved.error().message;
    }
  } else {
    error = std::get<std::string>(std::move(outcome));
  }
  // Reached after a failed save too, so an error never leaves the connection marked as signing in.
  sign_ins.remove(snapshot.id);
  if (error)
    set_sign_in_error(snapshot.id, std::move(*error));
  else
    clear_sign_in_error(snapshot.id);
  if (end.events != nullptr) {
    end.events->emit_to("settings", "connectors-changed", OrderedJson());
    end.events->emit_to("workspace", "connectors-changed", OrderedJson());
  }
}

}  // namespace qv::connectors::oauth
