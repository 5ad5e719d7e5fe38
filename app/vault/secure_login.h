#pragma once
// The sign-in request that a companion's bot asked the sign-in window ("secure-login") to
// show. At most one is pending at a time, in the program's `SecureLoginPending`; the tool
// that opened it waits on its answer, which a fill, a cancel or the window's close sends.
// A request past its deadline is replaced by the next one; a busy request (a submission is
// typing it) is never abandoned.
//
// Thread safety: every member may be called from any thread. The slot's lock is held only
// for short steps, never across a wait or while the window is shown or an event is sent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/json.h"
#include "app/core/mutex.h"
#include "app/core/result.h"

namespace qv::ipc {
class EventSink;
}

namespace qv::vault {

struct SavedLogin {
  std::string id;
  std::string title;
  std::string username;
};

struct SecureLoginRequest {
  std::string id;
  std::string language;
  std::string companion;
  std::string surface;  // "browser" or "desktop"
  std::string origin;
  std::string site;
  std::string inside;
  std::string submits_to;
  bool cloud = false;
  std::optional<std::string> provider;
  std::optional<std::string> preview;
  bool locked = false;
  std::vector<SavedLogin> saved;
  std::uint64_t expires_at = 0;
  // Never shown: whose bot, and where a browser fill goes (tab, full submit address).
  std::string companion_id;
  std::optional<std::pair<std::string, std::string>> fill_target;
};

inline constexpr std::string_view kSignInWindowOnly = "Only the sign-in window can do this.";
inline constexpr std::string_view kAnotherSignInOpen = "Another sign-in form is open. Wait for the user to finish it.";
inline constexpr std::string_view kCancelOutcome =
    R"({"filled":false,"status":"cancelled","note":"The user closed the sign-in form. Nothing was typed. Do not ask for the password in the chat."})";

// Accepts only the window labelled "secure-login".
Result<void> require_secure_login_window(std::string_view window);

// The sign-in window as the shell keeps it.
class SignInWindow {
 public:
  virtual ~SignInWindow() = default;
  virtual bool exists() const = 0;
  // Sizes it (logical pixels), centres it, wakes its web view, shows and focuses it.
  virtual void show(int width, int height) = 0;
  // Hides it and puts its web view to rest.
  virtual void hide_to_rest() = 0;
};

// The answer of one request, as its tool reads it: a value, closed without one, or not yet.
class SignInAnswer {
 public:
  enum class State { waiting, value, closed };
  void deliver(std::string outcome) EXCLUDES(mu_);
  void close() EXCLUDES(mu_);
  State state() const EXCLUDES(mu_);
  std::string value() const EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  State state_ GUARDED_BY(mu_) = State::waiting;
  std::string value_ GUARDED_BY(mu_);
};

using WallClockMs = std::function<std::uint64_t()>;
using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

// The program's one pending sign-in request.
class SecureLoginPending {
 public:
  SecureLoginPending();
  SecureLoginPending(WallClockMs wall, SteadyNow now);

  void set_window(std::shared_ptr<SignInWindow> window) EXCLUDES(mu_);
  bool window_exists() const EXCLUDES(mu_);

  // A copy of the pending request, or none.
  std::optional<SecureLoginRequest> current() const EXCLUDES(mu_);

  // Installs the request under a fresh id for `timeout` and shows the window; refused while
  // another one is before its deadline. The tool keeps the answer.
  Result<std::shared_ptr<SignInAnswer>> open(SecureLoginRequest request, std::chrono::seconds timeout,
                                             ipc::EventSink* events) EXCLUDES(mu_);
  // Sends the outcome to the request's tool when it is the pending one, and closes the window.
  void finish(std::string_view id, std::string outcome, ipc::EventSink* events) EXCLUDES(mu_);
  // False (nothing changed) while a submission runs; else drops the request with this id
  // without an answer and closes the window.
  bool abandon(std::string_view id, ipc::EventSink* events) EXCLUDES(mu_);
  // Marks the request busy for a submission: none when it is not pending, false when busy.
  std::optional<bool> begin_submission(std::string_view id, SecureLoginRequest* copy) EXCLUDES(mu_);
  void release_busy(std::string_view id) EXCLUDES(mu_);
  // Replaces the offered logins of the pending request; false when none is pending.
  std::optional<SecureLoginRequest> refresh_saved(bool locked, std::vector<SavedLogin> saved) EXCLUDES(mu_);
  // Whether the pending request is before its deadline.
  bool before_deadline(std::string_view id) const EXCLUDES(mu_);
  std::chrono::steady_clock::time_point now() const { return now_(); }

  // Emits "secure-login-close" to the window and hides it.
  void close_window(ipc::EventSink* events) EXCLUDES(mu_);

 private:
  struct Slot {
    SecureLoginRequest request;
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<SignInAnswer> answer;
    bool busy = false;
  };

  WallClockMs wall_;
  SteadyNow now_;
  mutable Mutex mu_;
  std::optional<Slot> slot_ GUARDED_BY(mu_);
  std::shared_ptr<SignInWindow> window_ GUARDED_BY(mu_);
};

// id, language, companion, surface, origin, site, inside, submitsTo, cloud, provider,
// preview, locked, saved [{id, title, username}], expiresAt.
OrderedJson secure_login_request_json(const SecureLoginRequest& request);

}  // namespace qv::vault
