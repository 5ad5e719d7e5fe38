#pragma once
// The vault's front-end commands: its status, unlock (account password or vault password),
// lock, the vault password's setting and removal, and the item commands (list, get, reveal,
// save, remove). All but `vault_status` answer only the island and the workspace; the
// password derivations and the prompt run on the blocking pool.

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::vault {

// Each command reads the managed `Vault`.
void register_commands(ipc::CommandRegistry& registry);

}  // namespace qv::vault
