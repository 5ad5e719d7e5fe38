#pragma once
// The vault checks of authenticated requests.

#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/tools/web/web.h"

namespace qv::tools::web {

// The item must hold an HTTPS endpoint and the URL must be on exactly its origin.
Result<void> check_vault_api_endpoint(const VaultItem& item, const http::Url& url);
// The text with every occurrence of `secret` (the token, or the whole authorisation value
// sent), of the part after "Basic " and the "account:secret" pair it encodes (or the part
// after "Bearer "), and of each secret field's value of the item replaced by "[redacted]":
// each plain, as it stands inside a JSON string (also with "\/" and Go's \u0026, \u003c,
// \u003e), with every character \u-escaped, percent-encoded, in base64 and base64url, and in
// hex; and in every reading of `decoded_secret_spans` (escapes, percent-encoding and HTML
// references decoded, invisible characters dropped, hex of any case, base64 at any offset).
// All are found in the text as given; occurrences that overlap, of one secret or of several,
// become one "[redacted]".
std::string redact_vault_secret(const VaultItem& item, std::string_view secret, std::string text);

}  // namespace qv::tools::web
