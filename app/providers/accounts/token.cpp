// The token endpoint: the shared form post, token answers and the refresh of stored grants.

#include <fmt/format.h>

#include "app/async/async_mutex.h"
#include "app/core/utf8.h"
#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/responses/responses.h"
#include "app/providers/transport.h"

namespace qv::providers::accounts {

namespace {

bool is_fresh(const Grant& grant, std::uint64_t now) {
  return grant.expires_at == kNeverExpires || grant.expires_at > now + 60;
}

AsyncMutex& account_refresh_lock() {
  static AsyncMutex lock;
  return lock;
}

bool unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '*';
}

}  // namespace

std::string form_component(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (unreserved(c))
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string form_encode(const Form& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += form_component(k);
    out += '=';
    out += form_component(v);
  }
  return out;
}

OutboundRequest account_request(const Accounts& accounts, std::string method, std::string url) {
  OutboundRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.total_timeout = kAccountClientLimit;
  req.body_cap = accounts.config.answer_cap;
  return req;
}

Task<Result<HttpAnswer>> fetch_answer(const Accounts& accounts, OutboundRequest request) {
  if (!accounts.transport) co_return fail("Model providers cannot be reached from this build.");
  auto fetched = co_await accounts.transport->fetch(std::move(request));
  if (auto* err = std::get_if<TransportError>(&fetched)) co_return fail(err->message);
  auto& resp = std::get<InboundResponse>(fetched);
  co_return HttpAnswer{resp.status, lossy_utf8(resp.body)};
}

Task<Result<OrderedJson>> fetch_json(const Accounts& accounts, OutboundRequest request) {
  auto answer = co_await fetch_answer(accounts, std::move(request));
  if (!answer) co_return std::move(answer).error();
  auto parsed = parse_ordered_json(answer->body, "answer");
  if (!parsed) co_return std::move(parsed).error();
  co_return std::move(*parsed);
}

Task<Result<OrderedJson>> exchange_oauth_token(const Accounts& accounts, std::string url, Form form) {
  OutboundRequest req = account_request(accounts, "POST", std::move(url));
  req.headers = {{"content-type", "application/x-www-form-urlencoded"}};
  req.body = form_encode(form);
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return std::move(answer).error();
  OrderedJson parsed = parse_ordered_json_or_discarded(answer->body);
  if (answer->status < 200 || answer->status > 299) {
    std::string code = "server_error";
    if (!parsed.is_discarded() && parsed.is_object() && parsed.contains("error") && parsed["error"].is_string())
      code = parsed["error"].get<std::string>();
    co_return fail(fmt::format("OAuth token exchange failed ({}): {}", responses::status_and_reason(answer->status), code));
  }
  if (parsed.is_discarded()) co_return fail("OAuth server returned invalid JSON.");
  co_return parsed;
}

Result<Grant> parse_token_response(const OrderedJson& answer, std::string fallback_refresh,
                                   std::optional<std::string> project_id, std::uint64_t now_secs) {
  if (!answer.is_object() || !answer.contains("access_token") || !answer["access_token"].is_string())
    return fail("OAuth response has no access token.");
  Grant g;
  g.access = answer["access_token"].get<std::string>();
  g.refresh = answer.contains("refresh_token") && answer["refresh_token"].is_string()
                  ? answer["refresh_token"].get<std::string>()
                  : std::move(fallback_refresh);
  std::uint64_t lifetime = 3600;
  if (answer.contains("expires_in") && answer["expires_in"].is_number_unsigned())
    lifetime = answer["expires_in"].get<std::uint64_t>();
  g.expires_at = now_secs > kNeverExpires - lifetime ? kNeverExpires : now_secs + lifetime;
  g.project_id = std::move(project_id);
  return g;
}

Task<Result<Grant>> refresh_account_token(const Accounts& accounts, std::string provider) {
  CO_ASSIGN_OR_RETURN(Grant grant, load_oauth_grant(accounts.credentials, provider));
  if (is_fresh(grant, accounts.now())) co_return grant;
  // One refresh at a time; a caller that waited reads what the one before it saved.
  AsyncMutex::Guard turn = co_await account_refresh_lock().lock();
  CO_ASSIGN_OR_RETURN(grant, load_oauth_grant(accounts.credentials, provider));
  if (is_fresh(grant, accounts.now())) co_return grant;
  const std::string expired = fmt::format("{} login expired. Reconnect in Settings.", provider);
  if (grant.refresh.empty()) co_return fail(expired);
  if (provider == "cursor") co_return co_await refresh_cursor_grant(accounts, std::move(grant));
  const AccountConfig& c = accounts.config;
  std::string url;
  std::string client_id;
  std::optional<std::string> secret;
  std::optional<std::string> resource;
  if (provider == "openai-codex") {
    if (!grant.client_id) co_return fail("OpenAI client registration is missing. Reconnect in Settings.");
    url = c.openai_auth + "/api/accounts/oauth/token";
    client_id = *grant.client_id;
    resource = c.openai_api;
  } else if (auto browser = browser_sign_in_config(provider, c)) {
    url = browser->token_url;
    client_id = browser->client_id;
    secret = browser->client_secret;
  } else if (provider == "kimi-code" || provider == "xai-oauth") {
    auto device = co_await start_device_code_sign_in(accounts, provider);
    if (!device) co_return std::move(device).error();
    url = device->token_url;
    client_id = device->client_id;
  } else {
    co_return fail(expired);
  }
  Form form = {{"grant_type", "refresh_token"}, {"refresh_token", grant.refresh}, {"client_id", client_id}};
  if (secret) form.emplace_back("client_secret", *secret);
  if (resource) form.emplace_back("resource", *resource);
  auto answer = co_await exchange_oauth_token(accounts, std::move(url), std::move(form));
  if (!answer) co_return std::move(answer).error();
  CO_ASSIGN_OR_RETURN(Grant fresh, parse_token_response(*answer, grant.refresh, grant.project_id, accounts.now()));
  // The sign-in's own identity stays whatever the refresh answer holds.
  fresh.account_id = grant.account_id;
  fresh.client_id = grant.client_id;
  fresh.id_token = grant.id_token;
  fresh.subject = grant.subject;
  CO_RETURN_IF_ERROR(save_account_grant(accounts.credentials, provider, fresh));
  co_return fresh;
}

}  // namespace qv::providers::accounts
