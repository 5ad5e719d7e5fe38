#pragma once
// The sign-in accounts' seams the program fills: the browser, and the account configuration
// the environment gives.

#include "app/ipc/state.h"

namespace qv::program {

// Opens sign-in addresses with the desktop's handler, and applies the JSON object in
// QUONVELLI_ACCOUNTS_CONFIG (account endpoints, client ids, callback ports) over the built-in
// values. A configuration that cannot be read is logged (without its values) and ignored.
void wire_accounts(ipc::StateRegistry& state);

}  // namespace qv::program
