// web_fetch with a vault credential: the request goes once, without redirects, only to the
// exact HTTPS origin saved with the item, and every trace of the secret is removed from
// what comes back.
#include <algorithm>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <fmt/format.h>

#include "app/tools/web/authenticated_internal.h"
#include "app/async/blocking.h"
#include "app/core/text.h"
#include "app/tools/web/fetch_internal.h"
#include "app/tools/web/html_text.h"

namespace qv::tools::web {
namespace {

constexpr std::size_t kBodyLimit = 350'000;

std::string base64(std::string_view plain) {
  std::string out(boost::beast::detail::base64::encoded_size(plain.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), plain.data(), plain.size()));
  return out;
}

// Every occurrence of every secret in `text`, overlapping ones too, as [start, end) spans
// sorted by start; spans that overlap become one, so no part of a longer secret that holds
// a shorter one, or of two secrets that share characters, is left in view.
std::vector<std::pair<std::size_t, std::size_t>> secret_spans(std::string_view text,
                                                              const std::vector<std::string>& secrets) {
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    for (std::size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1))
      spans.emplace_back(pos, pos + secret.size());
  }
  std::sort(spans.begin(), spans.end());
  std::vector<std::pair<std::size_t, std::size_t>> merged;
  for (const auto& span : spans) {
    if (!merged.empty() && span.first < merged.back().second)
      merged.back().second = std::max(merged.back().second, span.second);
    else
      merged.push_back(span);
  }
  return merged;
}

std::string field(const VaultItem& item, const std::string& name) {
  auto it = item.fields.find(name);
  return it == item.fields.end() ? std::string() : it->second;
}

}  // namespace

Result<void> check_vault_api_endpoint(const VaultItem& item, const http::Url& url) {
  if (!item.site) return fail("Save this credential's HTTPS API endpoint in Vault first.");
  auto saved = http::parse_web_url(*item.site);
  if (!saved) return fail("The saved credential site is invalid.");
  // A user name or password in either address would send other credentials beside the vault's.
  auto plain_https = [](const http::Url& u) { return u.scheme == "https" && u.user.empty() && u.password.empty(); };
  if (!plain_https(*saved) || !plain_https(url) || ascii_lower(url.host) != ascii_lower(saved->host) ||
      url.port_or_default() != saved->port_or_default())
    return fail("Credentials can only be used on the exact HTTPS origin saved in Vault.");
  return ok();
}

std::string redact_vault_secret(const VaultItem& item, std::string_view secret, std::string text) {
  std::vector<std::string> secrets{std::string(secret)};
  if (secret.starts_with("Basic ")) secrets.emplace_back(secret.substr(6));
  for (const auto& [name, value] : item.fields) {  // in name order
    if (value.empty() || !item.secret_fields.contains(name)) continue;
    secrets.push_back(value);
    const std::string quoted = dump_json(OrderedJson(value));
    secrets.push_back(quoted.substr(1, quoted.size() - 2));
  }
  // All found in the text as it came, in one pass: a value replaced first can neither cut
  // another in two nor be found again inside a "[redacted]" already written.
  std::string out;
  std::size_t at = 0;
  for (const auto& [start, end] : secret_spans(text, secrets)) {
    out.append(text, at, start - at);
    out += "[redacted]";
    at = end;
  }
  out.append(text, at, std::string::npos);
  return out;
}

Task<Result<std::string>> run_authenticated_request(const WebServices& services, const OrderedJson& arguments,
                                                    std::string method) {
  if (!services.vault) co_return fail("The vault is locked. Unlock it to continue.");
  CO_RETURN_IF_ERROR(services.vault->require_unlocked());
  std::string id;
  if (arguments.is_object() && arguments.contains("credential_id") && arguments["credential_id"].is_string())
    id = arguments["credential_id"];
  std::optional<Result<VaultItem>> found;
  std::function<void()> find = [&services, &id, &found] { found.emplace(services.vault->find_item(id)); };
  co_await run_blocking_on(services.runtime, std::move(find));
  CO_ASSIGN_OR_RETURN(VaultItem item, std::move(*found));
  std::string url_text;
  if (arguments.is_object() && arguments.contains("url") && arguments["url"].is_string()) url_text = arguments["url"];
  auto url = http::parse_web_url(url_text);
  if (!url) co_return fail("Provide a valid HTTPS API URL.");
  CO_RETURN_IF_ERROR(check_vault_api_endpoint(item, *url));
  std::string account, secret;
  if (item.kind == "login") {
    account = field(item, "username");
    secret = field(item, "password");
  } else if (item.kind == "apiToken") {
    account = field(item, "account");
    secret = field(item, "token");
  } else {
    co_return fail("Select an API token or login credential.");
  }
  account = std::string(trim_spaces(account));
  if (secret.empty()) co_return fail("Save this credential's token or password in Vault first.");
  std::string scheme = account.empty() ? "bearer" : "basic";
  if (arguments.is_object() && arguments.contains("auth") && arguments["auth"].is_string()) scheme = arguments["auth"];
  std::string header;
  if (scheme == "bearer") {
    header = "Bearer " + secret;
  } else if (scheme == "basic") {
    if (account.empty()) co_return fail("Basic authentication needs the Account or Username field in Vault.");
    header = "Basic " + base64(account + ":" + secret);
  } else {
    co_return fail("Authentication must be basic or bearer.");
  }
  auto target = co_await check_public_https_url(services, *url);
  if (!target) co_return std::move(target).error();
  auto ex = co_await asio::this_coro::executor;
  auto client = pinned_client(ex, services, *target);
  http::HttpRequest request = build_web_request(*url, method, arguments);
  request.headers.push_back({"Authorization", header});
  std::function<std::size_t(const http::HttpResponseHead&)> limit_for = [](const http::HttpResponseHead&) -> std::size_t { return kBodyLimit; };
  CappedReply reply = co_await send_capped(*client, std::move(request), std::move(limit_for));
  if (reply.send_error) co_return fail("Could not connect to the saved credential site.");
  if (reply.read_error) co_return fail("Could not read the authenticated API response.");
  const std::string body = redact_vault_secret(item, header, reply.body);
  OrderedJson o = OrderedJson::object();
  o["url"] = redact_vault_secret(item, header, url->text);
  o["method"] = method;
  o["status"] = reply.head.status;
  OrderedJson data = parse_ordered_json_or_discarded(body);
  o["data"] = data.is_discarded() ? OrderedJson(body) : std::move(data);
  o["untrusted"] = true;
  const bool redirect = reply.head.status >= 300 && reply.head.status <= 399;
  o["hint"] = redirect ? "Redirect not followed. The credential was not forwarded." : "";
  co_return dump_json(o);
}

}  // namespace qv::tools::web
