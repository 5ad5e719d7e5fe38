#pragma once
// The settings and workspace windows' commands on connections: the catalogue of everything a
// companion could be given, inspecting, checking, saving and deleting a saved connection,
// its OAuth sign-in state, mcp.json, and the integration pickers. Each checks the calling
// window's label before it touches a store or a registry, and answers a JSON value or one
// sentence.
//
// Thread safety: no state of their own; every database step opens its own connection, and
// credential changes of one connection are serialised by the credential-change guard.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/connectors/connectors.h"
#include "app/connectors/mcp_check.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

// "settings" or "workspace".
bool is_settings_or_workspace_window(std::string_view label);

// The servers of mcp.json by name, then the saved connections by id, each as
// {"id","name","kind","enabled","providerId","logo"}. `apps_catalog`: the Apps catalogue text.
Result<OrderedJson> connector_catalog(std::string_view apps_catalog);

// `connection` as the front end sends it: the keys of a stored record with their defaults;
// a missing required key or a wrong type is refused with a complaint naming the key
// ("missing field `name`").
Result<ApiConnection> read_connection_argument(const OrderedJson& value);

// {"connection","credentialPresent","tools"} of a saved connection.
Result<OrderedJson> connector_view(const settings::Credentials& store, std::string_view id, std::uint64_t now_unix_secs);

// Checks one saved MCP connection, closes the session and answers its view as JSON text;
// refused when the connection changed while it was checked.
Task<Result<std::string>> probe_mcp_connection(std::string id, McpCheckServices services, AsyncRuntime& runtime);

// Removes the credentials, the OAuth state, the tool permissions, the owned-resource rows
// and then the row. Each step is safe to repeat; a failure leaves the earlier ones done.
Result<void> delete_connection(const settings::Credentials& store, std::string_view id);

// Stops a running sign-in, forgets its error, raises the revision and removes the stored
// OAuth credential; the connection and its other secrets stay.
Result<void> drop_oauth_state(const settings::Credentials& store, std::string_view id);

// {"connected","pending","error"} of a saved connection's OAuth sign-in.
Result<OrderedJson> connector_oauth_state(const settings::Credentials& store, std::string_view id,
                                          std::uint64_t now_unix_secs);

// The views of the integration-app connections, in id order.
Result<OrderedJson> integration_account_views(const settings::Credentials& store, std::uint64_t now_unix_secs);

// [{"key","name"}] of the enabled connections, integration apps first, one per icon key.
Result<OrderedJson> integration_icons();

}  // namespace qv::connectors
