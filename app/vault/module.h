#pragma once
// The vault in the running program: the managed `Vault` over the data folder's `vault.enc`,
// the program's credential store, the desktop session's lock and the account prompt, and
// its front-end commands.

#include <memory>

namespace qv {
class AsyncRuntime;
}
namespace qv::extension {
class Modules;
class TurnObserver;
}

namespace qv::vault {

class Vault;

void install(extension::Modules& modules);

// The companion block of a message that shares a vault item: the item, for this one response,
// read on the blocking pool (where the message itself names a vault item, that one must be
// the granted one). A null `vault` refuses with kVaultUnavailable; a null `runtime` reads inline.
std::unique_ptr<extension::TurnObserver> vault_grant_observer(Vault* vault, AsyncRuntime* runtime);

}  // namespace qv::vault
