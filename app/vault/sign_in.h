#pragma once
// Secure sign-in on a companion's bot: the `sign_in` step of `computer_vm` and
// `computer_browser` opens a request in the sign-in window (or, from a chat, also asks the
// person to approve one saved login there), waits for the answer, and types the chosen or
// typed values into the bot's page or focused window. The model gets only a JSON outcome;
// every password typed stays hidden from the companion's later device results.
//
// Thread safety: every member may be called from any task; the devices and the chat routes
// are set at install and setup, before the first turn. The request slot is the only shared
// state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/async/task.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/vault/chat_route.h"
#include "app/vault/secure_login.h"

namespace qv {
class StopSignal;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::vault {

class Vault;

inline constexpr std::chrono::seconds kSignInTimeout{300};
inline constexpr std::chrono::seconds kChatSignInTimeout{60};

struct DesktopCapture {
  std::optional<std::string> png;
  std::optional<std::string> provider;  // "InstaBox" or "Daytona" for a cloud computer
};

// The companion's bot computer, each step under its computer lock.
struct SignInDesktop {
  // Refused when off or while the person holds control; woken, then captured.
  std::function<Task<Result<DesktopCapture>>(std::string companion_id)> capture;
  // Types both values into the focused window and presses Return.
  std::function<Task<Result<void>>(std::string companion_id, std::string username, std::string password)> type;
};

// The companion's bot browser, each step under its browser lock.
struct SignInBrowser {
  // "login_form" or "login_fill"; refused ("The user has control of this browser. ...")
  // while the person holds control.
  std::function<Task<Result<OrderedJson>>(std::string companion_id, std::string operation, OrderedJson payload)> request;
  std::function<bool(std::string_view companion_id)> human_control;
};

struct SignInParts {
  std::shared_ptr<Vault> vault;
  std::shared_ptr<SecureLoginPending> pending;
  std::function<std::string()> language;
  std::function<std::string(std::string_view companion_id)> companion_name;
  // The account's sign-in check with this prompt text on a blocking thread: verified or not.
  std::function<Task<Result<bool>>(std::string prompt)> account_unlock;
  std::function<Task<void>(std::chrono::milliseconds)> sleep;
  // Runs a step that reads the vault file, the settings or the companions on the blocking
  // pool; empty: in place.
  std::function<Task<void>(std::function<void()> step)> blocking;
  // Starts a detached task (the chat approval beside the wait).
  std::function<void(Task<void>)> spawn;
};

// The chat approval of one saved login: title, text, target (the site), arguments
// {site, login}; allowed (none) or the refusal text.
using SignInApproval = std::function<Task<std::optional<std::string>>(std::string title, std::string text,
                                                                      std::string site, OrderedJson arguments)>;

struct SignInCall {
  std::string companion_id;
  std::string tool;  // "computer_browser" or "computer_vm"
  OrderedJson arguments;
  std::shared_ptr<StopSignal> stop;
  ipc::EventSink* events = nullptr;
  // The calling turn, whose chat route decides whether the person is asked from a chat;
  // only then `approve` is asked.
  std::string conversation_id;
  std::string run_id;
  SignInApproval approve;
};

struct Submission {
  std::string id;
  std::optional<std::string> item_id;
  std::optional<std::string> username;
  std::optional<std::string> password;
  bool save = false;
  std::optional<std::string> site;
};

// A submission from the window's JSON; "missing field" when `id` or `save` is absent.
Result<Submission> submission_from_json(const Json& value);

class SecureSignIn {
 public:
  explicit SecureSignIn(SignInParts parts);

  void set_desktop(SignInDesktop desktop) { desktop_ = std::move(desktop); }
  void set_browser(SignInBrowser browser) { browser_ = std::move(browser); }
  void set_chat_routes(ChatRouteSources routes) { routes_ = std::move(routes); }
  SecureLoginPending& pending() { return *parts_.pending; }

  // The tool's answer: the request's outcome, or {"error", "fill": false}.
  Task<std::string> run_tool(SignInCall call);
  // One answer to the pending request: (state, reason).
  Task<std::pair<std::string, std::string>> submit(Submission submission, ipc::EventSink* events);
  // The window's unlock: the account check, then the offered logins read again.
  Task<Result<OrderedJson>> unlock(std::optional<std::string> site);

 private:
  Task<std::string> wait_for_answer(SignInCall& call, const SecureLoginRequest& request,
                                    std::shared_ptr<SignInAnswer> answer, std::string mode,
                                    std::optional<SavedLogin> chosen);

  Task<void> off_io(std::function<void()> step);

  SignInParts parts_;
  SignInDesktop desktop_;
  SignInBrowser browser_;
  ChatRouteSources routes_;
};

// {"fill", "state", "saved", "note", "url"?}.
std::string sign_in_outcome_json(std::string_view state, bool saved, const std::optional<std::string>& url);
// {"error", "fill": false}.
std::string sign_in_error_json(std::string_view text);

}  // namespace qv::vault
