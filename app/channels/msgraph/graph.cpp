/*
 * Checks a connection's settings, signs the app in and makes single calls to Microsoft Graph. A
 * caller takes the path from `graph_resource` and a token from `graph_app_token`, then passes a
 * full URL and that token to `graph_request`, which turns the body into text and leaves the rest
 * to `graph_request_text`. Failures come back as sentences for a person, not as raw answers.
 */
#include "app/channels/msgraph/graph.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/channels/microsoft/sign_in.h"
#include "app/channels/net/http_call.h"
#include "app/core/code_points.h"
#include "app/core/utf8.h"

namespace qv::channels::msgraph {

namespace {

using namespace std::chrono_literals;

// Limits how much of Graph's own error message is quoted in a sentence.
constexpr std::size_t kShownChars = 200;

// Characters of an id that goes into the sign-in path or a form: never one that moves the request.
Result<std::string> guid_setting(const ChannelSettings& settings, std::string_view key, std::string_view label) {
  auto id = config_text(settings, key);
  if (!id) return fail(fmt::format("Enter the {}.", label));
  // Letters, digits, "-" and "." cover both a GUID and a domain such as `contoso.onmicrosoft.com`.
  // A value such as `a/b` or `a?b` is refused, since it would change the request's path or query.
  const bool plain = std::all_of(id->begin(), id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
  if (!plain) return fail(fmt::format("The {} is a GUID from the app registration's Overview page.", label));
  return std::move(*id);
}

}  // namespace

std::optional<std::string> graph_resource_path(std::string_view text, bool query_allowed) {
  std::string path = trim(text);
  // Removes all leading slashes, so `//users/a` becomes `users/a`. Text made only of slashes
  // becomes empty and is refused below.
  path.erase(0, path.find_first_not_of('/'));
  if (path.empty() || path.find("://") != std::string::npos || path.find("..") != std::string::npos ||
      path.find_first_of("#\\") != std::string::npos || (!query_allowed && path.find('?') != std::string::npos))
    return std::nullopt;
  // Steps by whole code points, not bytes, so white space outside ASCII is found too.
  for (std::size_t i = 0; i < path.size();) {
    const CodePoint c = code_point_at(path, i);
    if (is_unicode_space(c.value)) return std::nullopt;
    i += c.size;
  }
  return path;
}

Result<std::string> graph_resource(const ChannelSettings& settings) {
  auto resource = config_text(settings, "resource");
  if (!resource) return fail("Enter the Resource to watch.");
  auto path = graph_resource_path(*resource, true);
  if (!path)
    return fail("Enter the Resource as a Microsoft Graph path, such as /users/you@contoso.com/mailFolders/inbox/messages.");
  // Puts back exactly one slash, so the result can be appended to `kGraphBase` as it is.
  return "/" + *path;
}

Task<Result<std::string>> graph_app_token(ChannelSettings settings, http::HttpClientOptions options) {
  // The three settings are checked before anything is sent; the first one that fails decides the
  // message.
  auto tenant = guid_setting(settings, "tenant_id", "Tenant ID");
  if (!tenant) co_return std::move(tenant).error();
  auto client = guid_setting(settings, "client_id", "Client ID");
  if (!client) co_return std::move(client).error();
  auto secret = required_secret(settings, "client_secret");
  if (!secret) co_return std::move(secret).error();
  std::string scope(kGraphScope);
  auto answer = co_await microsoft::microsoft_client_credentials(std::move(*tenant), std::move(*client), std::move(*secret),
                                                      std::move(scope), std::move(options));
  if (!answer) co_return fail(http::unreachable("Could not reach Microsoft sign-in.", answer));
  // Parsed without throwing. An unreadable body matters only after the status checks, where it
  // fails the object test and is reported as a missing token.
  const Json body = parse_json_or_discarded(answer->body);
  if (answer->status == 400 || answer->status == 401)
    co_return fail("Microsoft rejected this Tenant ID, Client ID or Client secret.");
  if (!http_success(answer->status)) co_return fail(fmt::format("Microsoft sign-in answered HTTP {}.", answer->status));
  if (!body.is_object() || !body.contains("access_token") || !body["access_token"].is_string())
    co_return fail("Microsoft sign-in returned no token.");
  co_return body["access_token"].get<std::string>();
}

Task<Result<Json>> graph_request(std::string method, std::string url, std::string token, std::optional<Json> body,
                                 http::HttpClientOptions options) {
  std::optional<std::string> text;
  // No body stays no body, while a JSON null would be sent as the text `null`.
  if (body) text = body->dump();
  co_return co_await graph_request_text(std::move(method), std::move(url), std::move(token), std::move(text),
                                        std::move(options));
}

Task<Result<Json>> graph_request_text(std::string method, std::string url, std::string token,
                                      std::optional<std::string> body, http::HttpClientOptions options) {
  http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.headers.push_back({"Authorization", "Bearer " + token});
  // Asks for mail bodies as plain text instead of HTML.
  request.headers.push_back({"Prefer", "outlook.body-content-type=\"text\""});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = std::move(*body);
  }
  request.total_timeout = 30s;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail(http::unreachable("Could not reach Microsoft Graph.", answer));
  Json value = parse_json_or_discarded(answer->body);
  // An empty or non-JSON answer becomes null, so a 2xx status without content still counts as
  // success.
  if (value.is_discarded()) value = nullptr;
  if (http_success(answer->status)) co_return value;
  // Graph puts its reason there: `{"error":{"message":"Access denied"}}` yields `Access denied`.
  // Any other shape falls back to "request failed".
  const Json::json_pointer at("/error/message");
  const std::string message = cut_chars(
      value.is_object() && value.contains(at) && value.at(at).is_string() ? value.at(at).get<std::string>() : "request failed",
      kShownChars);
  switch (answer->status) {
    case 401: co_return fail("Microsoft rejected this Tenant ID, Client ID or Client secret.");
    case 403:
      co_return fail(fmt::format(
          "The app may not read this resource. Grant the application permission with admin consent ({}).", message));
    case 404: co_return fail(fmt::format("Microsoft Graph does not know this resource ({}).", message));
    default: co_return fail(fmt::format("Microsoft Graph answered HTTP {}: {}", answer->status, message));
  }
}

}  // namespace qv::channels::msgraph
