/*
 * Trades a bot's App ID and password for an access token, going to the network when the cache has
 * no token with enough life left. The settings are read and checked first, so a bad one ends the
 * call with a sentence for the user before the cache or the network is touched. Tenant and App ID
 * then serve both as the cache key and as input to the sign-in, whose token is stored under that
 * key.
 */
#include "app/channels/msteams/token.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/channels/common/platform_client.h"
#include "app/channels/microsoft/sign_in.h"
#include "app/channels/net/http_call.h"
#include "app/core/json.h"

namespace qv::channels::msteams {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAdapter = "msteams";
// A token stored for 3600 seconds is thus reused for about its first 3300.
constexpr auto kReuseMargin = 300s;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

Result<std::string> msteams_app_id(const ChannelSettings& settings) {
  auto id = config_text(settings, "app_id");
  if (!id) return fail("Enter the App ID.");
  if (!std::all_of(id->begin(), id->end(), [](char c) { return ascii_alnum(c) || c == '-'; }))
    return fail("The App ID is a GUID from the Azure Bot's Configuration page.");
  return std::move(*id);
}

Task<Result<std::string>> msteams_token(ChannelSettings settings, AccessTokenCache& tokens,
                                        http::HttpClientOptions options) {
  auto app_id = msteams_app_id(settings);
  if (!app_id) co_return std::move(app_id).error();
  auto secret = required_secret(settings, "app_password");
  if (!secret) co_return std::move(secret).error();
  const std::string tenant = config_text(settings, "tenant_id").value_or(std::string(kBotFrameworkTenant));
  // The tenant goes into the sign-in path: nothing there may change where the request goes.
  if (!std::all_of(tenant.begin(), tenant.end(), [](char c) { return ascii_alnum(c) || c == '-' || c == '.'; }))
    co_return fail("The Tenant ID is a GUID or a domain such as contoso.onmicrosoft.com.");
  // Neither part can hold a "/" after the checks above, so two different pairs never build the
  // same key.
  const std::string key = fmt::format("{}/{}", tenant, *app_id);
  if (auto cached = tokens.find(kAdapter, key, kReuseMargin)) co_return std::move(*cached);

  std::string scope(kBotFrameworkScope);
  auto answer = co_await microsoft::microsoft_client_credentials(tenant, *app_id, std::move(*secret), std::move(scope),
                                                      std::move(options));
  if (!answer) co_return fail(http::unreachable("Could not reach Microsoft sign-in.", answer));
  // These two statuses are blamed on the settings; another failure, such as 503, is reported by
  // its number.
  if (answer->status == 400 || answer->status == 401)
    co_return fail("Microsoft rejected this App ID, App password or Tenant ID.");
  if (!http_success(answer->status)) co_return fail(fmt::format("Microsoft sign-in answered HTTP {}.", answer->status));
  const Json body = parse_json_or_discarded(answer->body);
  // The body is const, so [] cannot add a missing key: contains has to come first.
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    co_return fail("Microsoft sign-in returned no token.");
  std::string token = body["access_token"].get<std::string>();
  tokens.put(kAdapter, key, token, token_lifetime(body, 3600s));
  co_return token;
}

}  // namespace qv::channels::msteams
