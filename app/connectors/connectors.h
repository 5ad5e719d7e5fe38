#pragma once
// Saved connections to outside services: the records of connectors.db, the credential-store
// entries that hold their secrets, and the small checks every connector reader shares.
//
// Thread safety: nothing is cached; every call opens its own database connection, so any
// task may call these at any time. Credential changes of one connection are serialised by
// their callers.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/connectors/connector_oauth.h"
#include "app/connectors/ids.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

// The HTTPS origin of the 1Password account service the adapter connection is made with.
inline constexpr std::string_view kOnePasswordEndpoint = "https://my.1password.com";
// The Notion MCP endpoint of the integration-app catalogue.
inline constexpr std::string_view kNotionMcpEndpoint = "https://mcp.notion.com/mcp";

struct ApiConnection {
  std::string id;  // 32 hexadecimal digits
  std::string name;
  std::string kind;  // "openapi", "graphql", "discovery", "google", "mcp"
  std::string endpoint;
  bool enabled = false;
  OrderedJson document;       // the description as imported; for "mcp" the transport settings
  std::string auth = "none";  // "none", "bearer", "header", "basic", "query", "oauth"
  std::string auth_name;      // the header or query parameter of "header" and "query"
  std::optional<oauth::Config> oauth;
  std::map<std::string, std::string> policies;  // operation id or tool name -> "allow", "ask", "deny"
};

// A companion's tool rules for one integration account as the system sees them now.
struct PermissionSnapshot {
  std::uint64_t revision = 0;                   // saves of the row; 0 when there is none
  std::string binding;                          // the account fingerprint now
  std::map<std::string, std::string> policies;  // tool name -> "allow", "ask" or "deny"
  bool needs_review = false;                    // the account changed since the rules were saved
};

// The record's JSON form: ten keys in their order, `policies` by ascending key, `oauth` null
// when absent. Two loads of an unchanged connection give equal forms.
OrderedJson api_connection_json(const ApiConnection& connection);
// A stored `config` text; fails on bad JSON, a missing required key, a wrong type or a key
// given twice.
Result<ApiConnection> read_api_connection(std::string_view text);

// Every saved connection in ascending `id` order, leaving out those whose document marks
// "x-quonvelli-executor": true; one unreadable row fails the whole load.
Result<std::vector<ApiConnection>> load_connectors();
// The connection whose `id` equals `id` byte for byte: "Invalid connector identifier." for a
// text that is not 32 hexadecimal digits, "This connection no longer exists." for none.
Result<ApiConnection> find_connector(std::string_view id);
// Writes the whole row of `connection`, replacing one of the same id.
Result<void> write_connection_row(const ApiConnection& connection);

// "connector-{id}" and "connector-mcp-{id}".
Result<settings::CredentialEntry> connector_credential_entry(const settings::Credentials& store,
                                                            std::string_view id);
Result<settings::CredentialEntry> mcp_credential_entry(const settings::Credentials& store, std::string_view id);
// Nothing when absent, unreadable or empty.
std::optional<std::string> read_connector_credential(const settings::Credentials& store, std::string_view id);
// Nothing when absent or unreadable; an empty stored text stays empty.
std::optional<std::string> read_mcp_credential(const settings::Credentials& store, std::string_view id);

// Whether the OAuth sign-in can still give a token at `now_unix_secs`: an access token that
// has not expired, or any access token with a refresh token.
bool oauth_token_fresh(const settings::Credentials& store, const ApiConnection& connection,
                       std::uint64_t now_unix_secs);

// SHA-256 over where and how the account signs in (kind, endpoint, auth, authName, oauth,
// document); a rename, a switch or new policies keep it.
Result<std::string> account_fingerprint(const ApiConnection& connection);

// A connection made from the integration-app catalogue: the Notion MCP endpoint, or a
// description document marked "x-quonvelli-1password".
bool is_integration_app_connector(const ApiConnection& connection);

// For an integration-app connection the companion's rules read from connectors.db (revision
// 0 and no rules when it has none); for any other connection the empty snapshot, without
// touching the database.
Result<PermissionSnapshot> companion_tool_permissions(std::string_view companion_id, const ApiConnection& connection);

// The built-in OpenAPI description of the 1Password adapter, built afresh on each call.
OrderedJson onepassword_api_document();
// Whether the document is an object whose "x-quonvelli-1password" is the boolean true.
bool marks_onepassword(const OrderedJson& document);
// The unchanged adapter: the built-in description (equal as a JSON value, member order
// aside) at the 1Password origin, kind "openapi", auth "bearer".
bool is_unchanged_onepassword_adapter(const ApiConnection& connection);

}  // namespace qv::connectors
