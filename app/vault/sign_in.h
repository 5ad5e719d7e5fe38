#pragma once
// Secure sign-in on a companion's bot: the `sign_in` step of `computer_vm` and
// `computer_browser` opens a request in the sign-in window (or, from a chat, also asks the
// person to approve one saved login there), waits for the answer, and types the chosen or
// typed values into the bot's page or focused window. The model gets only a JSON outcome;
// every password typed stays hidden from the companion's later device results.
//
// Thread safety: every member may be called from any task; the ports are set at install,
// before the first turn. The request slot is the only shared
// state.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/async/task.h"
#include "app/async/time_source.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/vault/chat_route.h"
#include "app/vault/ports.h"
#include "app/vault/secure_login.h"

namespace qv {
class AsyncRuntime;
class StopSignal;
}
namespace qv::ipc {
class EventSink;
}

namespace qv::vault {

class Vault;

inline constexpr std::chrono::seconds kSignInTimeout{300};
inline constexpr std::chrono::seconds kChatSignInTimeout{60};

struct SignInParts {
  std::shared_ptr<Vault> vault;
  std::shared_ptr<SecureLoginPending> pending;
  // Null: the language "en" and no companion name.
  std::shared_ptr<const SignInNames> names;
  // Null: no account check (the window's unlock goes on; a save to a locked vault is refused).
  std::shared_ptr<const AccountCheck> account;
  // The waits for the person's answer.
  const TimeSource* time = &system_time();
  // Runs the steps that read the vault file, the settings or the companions on its blocking
  // pool, and the chat approval beside the wait. Null: the steps run in place and no chat
  // approval is asked.
  AsyncRuntime* runtime = nullptr;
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

  // The devices and the chat routes, set once every module is installed. Null desktop: "No
  // computer was admitted for this bot."; null browser: "The browser refused the request.";
  // null routes: every turn is a desktop turn.
  struct Ports {
    BotDesktop* desktop = nullptr;
    BotBrowser* browser = nullptr;
    ChatRoutes* routes = nullptr;
  };
  Ports& ports() { return ports_; }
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
  Ports ports_;
};

// {"fill", "state", "saved", "note", "url"?}.
std::string sign_in_outcome_json(std::string_view state, bool saved, const std::optional<std::string>& url);
// {"error", "fill": false}.
std::string sign_in_error_json(std::string_view text);

}  // namespace qv::vault
