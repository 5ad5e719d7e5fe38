/*
 * Sends one form-encoded token request and hands the raw HTTP result back unjudged.
 */
#include "app/channels/microsoft/sign_in.h"

#include <fmt/format.h>

#include "app/channels/net/http_call.h"
#include "app/http/url.h"

namespace qv::channels::microsoft {

using namespace std::chrono_literals;

Task<http::HttpResult> microsoft_client_credentials(std::string tenant, std::string client_id, std::string secret,
                                                    std::string scope, http::HttpClientOptions options) {
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/{}/oauth2/v2.0/token", kMicrosoftSignIn, tenant)};
  request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
  // Each value is percent-encoded because a "&", "=" or "+" inside a secret or scope would
  // otherwise be read as form syntax: "a&b" goes out as "a%26b" and stays one field.
  request.body = fmt::format("grant_type=client_credentials&client_id={}&client_secret={}&scope={}",
                             http::percent_encode(client_id), http::percent_encode(secret), http::percent_encode(scope));
  request.total_timeout = 15s;
  co_return co_await http_call(std::move(request), std::move(options));
}

}  // namespace qv::channels::microsoft
