#pragma once
// Saved connections as a companion's app mentions and the chat's picker read them.
//
// Thread safety: no state of its own; blocks on connectors.db and the credential store.

#include <cstdint>
#include <string>
#include <vector>

#include "app/companions/companions.h"
#include "app/companions/mentions.h"
#include "app/connectors/connectors.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

// "notion-mcp" or "1password" for an integration-app connection, else empty.
std::string integration_app_id(const ApiConnection& connection);

// Every saved connection in load order, each read only as far as its status for `companion`
// needs (`companions::app_connection_status`): a disabled one is not asked for its
// credential, and only a connection the companion may use is asked for its permissions.
Result<std::vector<companions::AppConnection>> app_connections_for(const settings::Credentials& store,
                                                                   const companions::Companion& companion,
                                                                   std::uint64_t now_unix_secs);

}  // namespace qv::connectors
