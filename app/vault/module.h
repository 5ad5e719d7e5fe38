#pragma once
// The vault in the running program: the managed `Vault` over the data folder's `vault.enc`,
// the program's credential store, the desktop session's lock and the account prompt, and
// its front-end commands.

namespace qv::extension {
class Modules;
}

namespace qv::vault {

void install(extension::Modules& modules);

}  // namespace qv::vault
