#pragma once
// The sign-in window's commands: `secure_login_unlock`, `secure_login_submit` and
// `secure_login_cancel` (the window reads the request with `secure_login_current`). Only
// the "secure-login" window may call them.

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::vault {

class SecureSignIn;

void register_sign_in_commands(ipc::CommandRegistry& registry, SecureSignIn& sign_in);

}  // namespace qv::vault
