#pragma once
// The connectors in the running program: the settings and workspace windows' commands on
// saved connections, mcp.json and integration accounts, and each companion's tool
// permissions of integration accounts.

#include <memory>

namespace qv {
class AsyncRuntime;
}
namespace qv::extension {
class Modules;
class TurnObserver;
}
namespace qv::settings {
class Credentials;
}

namespace qv::connectors {

// Registers the connector and integration commands. Requires the companions' store and the
// stored keys (whose credential store the connections' secrets go to).
void install(extension::Modules& modules);

// The apps a message names with "@app:", as metadata in the companion's part (a mention grants
// nothing); the saved connections are read, on the blocking pool, only for a message that
// names an app and neither shares a vault item nor asks the meetings.
std::unique_ptr<extension::TurnObserver> app_references_observer(const settings::Credentials& store,
                                                                 AsyncRuntime* runtime);

}  // namespace qv::connectors
