#pragma once
// The connectors in the running program: the settings and workspace windows' commands on
// saved connections, mcp.json and integration accounts, and each companion's tool
// permissions of integration accounts.

namespace qv::extension {
class Modules;
}

namespace qv::connectors {

// Registers the connector and integration commands. Requires the companions' store and the
// stored keys (whose credential store the connections' secrets go to).
void install(extension::Modules& modules);

}  // namespace qv::connectors
