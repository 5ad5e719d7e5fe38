#pragma once
// The two ready-made connections, Notion's MCP server and a read-only 1Password service
// account: the catalogue that describes them and the routine that turns one of them and what
// the user typed into a saved connection.
//
// Thread safety: no state of its own; two connects may run at once and make two connections.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/connectors/connector_listing.h"
#include "app/connectors/oauth_tokens.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv {
class AsyncRuntime;
}

namespace qv::connectors {

inline constexpr std::string_view kOnePasswordTokenPrefix = "ops_";

// The app objects, built afresh on every call.
OrderedJson integration_app_catalog();

// The form check of a 1Password service-account token, exactly as typed.
Result<void> check_onepassword_token_form(std::string_view token);

struct AppConnectServices {
  AsyncRuntime* runtime = nullptr;
  settings::Credentials store;
  oauth::OAuthNetwork network;  // the Notion discovery's requests
};

// A new connection for `provider_id` ("notion-mcp" or "1password") saved through the common
// save routine, answered with its view; nothing is stored before the save succeeds.
Task<Result<ConnectorView>> connect_integration_app(std::string provider_id, std::string name, std::string credential,
                                                    AppConnectServices services);

}  // namespace qv::connectors
