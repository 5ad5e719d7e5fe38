#pragma once
// The Microsoft identity platform's client-credentials grant, shared by the Teams bot and the
// Graph app: one form POST to the tenant's token endpoint. Each caller judges the answer with
// its own sentences, which name its own settings.
//
// Thread safety: nothing is shared.

#include <string_view>

#include "app/async/task.h"
#include "app/http/http.h"

namespace qv::channels::microsoft {

inline constexpr std::string_view kMicrosoftSignIn = "https://login.microsoftonline.com";

// The tenant goes into the path as given: callers allow only letters, digits, "-" and ".".
Task<http::HttpResult> microsoft_client_credentials(std::string tenant, std::string client_id, std::string secret,
                                                    std::string scope, http::HttpClientOptions options);

}  // namespace qv::channels::microsoft
