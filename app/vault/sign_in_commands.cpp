/*
 * Connects the sign-in window's three IPC commands to one `SecureSignIn`. Each handler checks the
 * caller's label before it touches the sign-in state, then passes its arguments on and shapes the
 * outcome as JSON. The registered lambdas hold a bare pointer, so the `SecureSignIn` must outlive
 * every call made through the registry.
 */
#include "app/vault/sign_in_commands.h"

#include "app/ipc/commands.h"
#include "app/vault/sign_in.h"

namespace qv::vault {

namespace {

Task<Result<OrderedJson>> secure_login_unlock(const ipc::Caller& caller, SecureSignIn& s, std::optional<std::string> site) {
  CO_RETURN_IF_ERROR(require_secure_login_window(caller.label()));
  Result<OrderedJson> request = co_await s.unlock(std::move(site));
  co_return request;
}

// The coroutine keeps `caller` and `s` by reference, so both must live until it finishes;
// `submission` is held by value.
Task<Result<OrderedJson>> secure_login_submit(const ipc::Caller& caller, SecureSignIn& s, Json submission) {
  auto parsed = submission_from_json(submission);
  // Past this return `*parsed` holds a value, which the move below relies on.
  if (!parsed) co_return fail(ipc::invalid_argument_error("secure_login_submit", "submission", parsed.error().message));
  CO_RETURN_IF_ERROR(require_secure_login_window(caller.label()));
  auto [state, reason] = co_await s.submit(std::move(*parsed), &caller.events());
  OrderedJson o = OrderedJson::object();
  o["state"] = state;
  o["reason"] = reason;
  co_return o;
}

Result<OrderedJson> secure_login_cancel(const ipc::Caller& caller, SecureSignIn& s, std::string id) {
  RETURN_IF_ERROR(require_secure_login_window(caller.label()));
  // No result of `finish` is looked at, so the reply is null for any id.
  s.pending().finish(id, std::string(kCancelOutcome), &caller.events());
  return OrderedJson(nullptr);
}

}  // namespace

void register_sign_in_commands(ipc::CommandRegistry& r, SecureSignIn& sign_in) {
  SecureSignIn* s = &sign_in;
  r.async("secure_login_unlock", {"site"}, [s](const ipc::Caller& caller, std::optional<std::string> site) {
    return secure_login_unlock(caller, *s, std::move(site));
  });
  r.async("secure_login_submit", {"submission"}, [s](const ipc::Caller& caller, Json submission) {
    return secure_login_submit(caller, *s, std::move(submission));
  });
  r.sync("secure_login_cancel", {"id"}, [s](const ipc::Caller& caller, std::string id) {
    return secure_login_cancel(caller, *s, std::move(id));
  });
}

}  // namespace qv::vault
