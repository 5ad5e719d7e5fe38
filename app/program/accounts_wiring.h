#pragma once
// What the program gives the sign-in accounts: the browser, and the account configuration
// the environment gives.

#include "app/core/result.h"
#include "app/ipc/state.h"

namespace qv::program {

// Manages the desktop's handler as the browser the sign-ins open their addresses in.
Result<void> manage_sign_in_browser(ipc::StateRegistry& state);

// Applies the JSON object in QUONVELLI_ACCOUNTS_CONFIG (account endpoints, client ids,
// callback ports) over the built-in values. A configuration that cannot be read is logged (without its values) and ignored.
void wire_accounts(ipc::StateRegistry& state);

}  // namespace qv::program
