#pragma once
// The one routine every created or edited connection is stored through: it checks the whole
// record against the rules of its kind and sign-in method, writes the secrets to the
// credential store, then writes the row of connectors.db, and answers with the saved
// connection's view. Nothing is written until every check has passed; the row comes last.
//
// Thread safety: no state of its own. Secret writes of one connection are serialised by the
// credential-change guard (a second writer is refused at once); the OAuth client-secret
// update holds the sign-ins lock and then the revisions lock. Runs on the caller's thread
// and blocks on the database and the credential store.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/connectors/connector_listing.h"
#include "app/connectors/connectors.h"
#include "app/core/result.h"
#include "app/settings/credentials.h"

namespace qv::connectors {

inline constexpr std::size_t kMaxConnectionNameChars = 80;
inline constexpr std::size_t kMaxCredentialBytes = 32'768;
inline constexpr std::size_t kMaxOperations = 20'000;

// The Google addresses a bundle is bound to.
inline constexpr std::string_view kGoogleApiRoot = "https://www.googleapis.com";
inline constexpr std::string_view kGoogleSignInOrigin = "https://accounts.google.com";
inline constexpr std::string_view kGoogleTokenUrl = "https://oauth2.googleapis.com/token";

// `record` with an empty `id` is a new connection. `credential`: absent keeps the stored
// secret, empty removes it (for "oauth": stores an empty client secret). `named_credentials`:
// a JSON object text of secret-slot NAME to value, for "mcp" only. When an existing
// connection moves to another origin (scheme, host, port), the secrets this save does not
// replace are removed and its OAuth tokens emptied, so nothing signed for the old host is
// sent to the new one.
Result<ConnectorView> save_connection(const settings::Credentials& store, ApiConnection record,
                                      std::optional<std::string> credential,
                                      std::optional<std::string> named_credentials, std::uint64_t now_unix_secs);

// "connector-{id}" and "connector-mcp-{id}"; an absent entry counts as deleted, any other
// failure is the store's text.
Result<void> delete_connector_credential(const settings::Credentials& store, std::string_view id);
Result<void> delete_mcp_credential(const settings::Credentials& store, std::string_view id);
// "connector-oauth-{id}" with all its parts; "Invalid connector OAuth identifier." for an id
// that is not 32 hexadecimal digits.
Result<void> delete_oauth_credential(const settings::Credentials& store, std::string_view id);

}  // namespace qv::connectors
