#pragma once
// The connectors in the running program: the settings window's commands for each companion's
// tool permissions of integration accounts.

namespace qv::extension {
class Modules;
}

namespace qv::connectors {

// Registers `integration_permissions_get` and `integration_permissions_save`. Requires the
// companions' store.
void install(extension::Modules& modules);

}  // namespace qv::connectors
