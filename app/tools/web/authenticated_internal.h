#pragma once
// The vault checks of authenticated requests.

#include <string>
#include <string_view>

#include "app/core/result.h"
#include "app/tools/web/web.h"

namespace qv::tools::web {

// The item must hold an HTTPS endpoint and the URL must be on exactly its origin.
Result<void> check_vault_api_endpoint(const VaultItem& item, const http::Url& url);
// The text with the secret, the Basic pair and the item's secret fields (plain and
// JSON-escaped) replaced by "[redacted]".
std::string redact_vault_secret(const VaultItem& item, std::string_view header_value, std::string text);

}  // namespace qv::tools::web
