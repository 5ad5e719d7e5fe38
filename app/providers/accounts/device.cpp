// Device-code sign-ins: the device authorization request and the token poll.

#include <fmt/format.h>

#include "app/providers/accounts/accounts.h"
#include "app/providers/accounts/wire.h"
#include "app/providers/responses/responses.h"

namespace qv::providers::accounts {

namespace {

struct PostedForm {
  int status = 0;
  OrderedJson answer;
};

Task<Result<PostedForm>> post_device_form(const Accounts& accounts, std::string provider, std::string url, Form form) {
  OutboundRequest req = account_request(accounts, "POST", std::move(url));
  req.headers = {{"content-type", "application/x-www-form-urlencoded"}, {"accept", "application/json"}};
  if (provider == "github-copilot") req.headers.emplace_back("user-agent", "quonvelli/0.1");
  if (provider == "muse-code") req.headers.emplace_back("x-api-version", "1.0.0");
  if (provider == "kimi-code") {
    auto kimi = kimi_request_headers(accounts);
    if (!kimi) co_return std::move(kimi).error();
    for (auto& h : *kimi) req.headers.push_back(std::move(h));
  }
  req.body = form_encode(form);
  auto answer = co_await fetch_answer(accounts, std::move(req));
  if (!answer) co_return std::move(answer).error();
  OrderedJson parsed = parse_ordered_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail(fmt::format("{} returned invalid OAuth JSON.", provider));
  co_return PostedForm{answer->status, std::move(parsed)};
}

std::optional<std::string> text_at(const OrderedJson& v, std::string_view key) {
  if (!v.is_object()) return std::nullopt;
  auto it = v.find(key);
  if (it == v.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// True when `host` is `domain` or a subdomain of it.
bool in_domain(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() + 1 && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

// The host of an https URL, or nullopt when it is not one.
std::optional<std::string> https_host(std::string_view url) {
  if (!url.starts_with("https://")) return std::nullopt;
  std::string_view rest = url.substr(8);
  auto end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto colon = authority.rfind(':');
  std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
  if (host.empty()) return std::nullopt;
  std::string lowered;
  for (char c : host) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return lowered;
}

Task<Result<std::string>> muse_api_key(const Accounts& accounts, std::string access) {
  OutboundRequest req = account_request(accounts, "POST", accounts.config.meta_key_api + "/muse-code/key");
  req.headers = {{"Authorization", "Bearer " + access},
                 {"x-api-version", "1.0.0"},
                 {"content-type", "application/json"}};
  req.body = R"({"onboard":true})";
  auto answer = co_await fetch_json(accounts, std::move(req));
  if (!answer) co_return std::move(answer).error();
  auto key = text_at(*answer, "api_key");
  if (!key) co_return fail("Muse Code subscription did not issue an API key.");
  co_return std::move(*key);
}

Task<Result<Grant>> poll_until_done(const Accounts& accounts, std::string provider, DeviceSignInConfig config,
                                    DeviceCode code) {
  const std::uint64_t start = accounts.now();
  const std::uint64_t deadline = start > kNeverExpires - code.lifetime ? kNeverExpires : start + code.lifetime;
  std::uint64_t interval = code.interval;
  for (;;) {
    if (accounts.now() >= deadline) co_return fail("Device authorization timed out. Start sign-in again.");
    co_await accounts.wait(std::chrono::seconds(interval));
    Form form = {{"grant_type", "urn:ietf:params:oauth:grant-type:device_code"},
                 {"client_id", config.client_id},
                 {"device_code", code.device_code}};
    auto posted = co_await post_device_form(accounts, provider, config.token_url, std::move(form));
    if (!posted) co_return std::move(posted).error();
    const OrderedJson& answer = posted->answer;
    if (posted->status >= 200 && posted->status <= 299 && text_at(answer, "access_token")) {
      auto grant = parse_token_response(answer, std::string(), std::nullopt, accounts.now());
      if (!grant) co_return std::move(grant).error();
      if (provider == "github-copilot") grant->expires_at = kNeverExpires;
      if (provider == "muse-code") {
        auto key = co_await muse_api_key(accounts, grant->access);
        if (!key) co_return std::move(key).error();
        grant->access = std::move(*key);
        grant->expires_at = kNeverExpires;
      }
      co_return std::move(*grant);
    }
    const std::string error = text_at(answer, "error").value_or(std::string());
    if (error == "slow_down") {
      interval = interval > UINT64_MAX - 5 ? UINT64_MAX : interval + 5;
      continue;
    }
    if (error == "authorization_pending") continue;
    if (error == "expired_token") co_return fail("Device code expired. Start sign-in again.");
    if (error == "access_denied") co_return fail("Device authorization was denied.");
    co_return fail(fmt::format("{} device authorization failed ({}): {}", provider,
                               responses::status_and_reason(posted->status), error));
  }
}

}  // namespace

std::optional<std::string> device_code_client_id(const AccountConfig& c, std::string_view provider) {
  if (provider == "github-copilot") return c.github_client_id;
  if (provider == "muse-code") return c.muse_client_id;
  if (provider == "kimi-code") return c.kimi_client_id;
  if (provider == "xai-oauth") return c.xai_client_id;
  return std::nullopt;
}

Task<Result<DeviceSignInConfig>> start_device_code_sign_in(const Accounts& accounts, std::string provider) {
  const AccountConfig& c = accounts.config;
  if (provider == "github-copilot")
    co_return DeviceSignInConfig{c.github_login + "/login/oauth/access_token", c.github_client_id,
                                 c.github_login + "/login/device/code", "read:user"};
  if (provider == "muse-code")
    co_return DeviceSignInConfig{c.meta_oidc + "/oidc/device/token/", c.muse_client_id,
                                 c.meta_oidc + "/oidc/device/authorization/", ""};
  if (provider == "kimi-code")
    co_return DeviceSignInConfig{c.kimi_auth + "/api/oauth/token", c.kimi_client_id,
                                 c.kimi_auth + "/api/oauth/device_authorization", ""};
  if (provider != "xai-oauth") co_return fail("Unknown device-code provider.");
  auto discovery = co_await fetch_json(accounts, account_request(accounts, "GET", c.xai_auth + "/.well-known/openid-configuration"));
  if (!discovery) co_return std::move(discovery).error();
  auto endpoint = text_at(*discovery, "token_endpoint");
  if (!endpoint) co_return fail("xAI did not provide a token endpoint.");
  auto host = https_host(*endpoint);
  if (!host || !in_domain(*host, c.xai_domain)) co_return fail("xAI returned an unexpected token endpoint.");
  co_return DeviceSignInConfig{std::move(*endpoint), c.xai_client_id, c.xai_auth + "/oauth2/device/code",
                               "openid profile email offline_access grok-cli:access api:access"};
}

Task<Result<DeviceCode>> request_device_code(const Accounts& accounts, std::string provider, DeviceSignInConfig config) {
  Form form = {{"client_id", config.client_id}};
  if (!config.scope.empty()) form.emplace_back("scope", config.scope);
  auto posted = co_await post_device_form(accounts, provider, config.device_authorization_url, std::move(form));
  if (!posted) co_return std::move(posted).error();
  if (posted->status < 200 || posted->status > 299)
    co_return fail(fmt::format("{} device authorization failed ({}).", provider, responses::status_and_reason(posted->status)));
  const OrderedJson& a = posted->answer;
  DeviceCode code;
  auto device = text_at(a, "device_code");
  if (!device) co_return fail("Device authorization omitted device_code.");
  auto user = text_at(a, "user_code");
  if (!user) co_return fail("Device authorization omitted user_code.");
  auto url = text_at(a, "verification_uri_complete");
  if (!url) url = text_at(a, "verification_uri");
  if (!url) co_return fail("Device authorization omitted verification_uri.");
  code.device_code = std::move(*device);
  code.user_code = std::move(*user);
  code.verification_url = std::move(*url);
  if (a.contains("interval") && a["interval"].is_number_unsigned())
    code.interval = std::max<std::uint64_t>(1, a["interval"].get<std::uint64_t>());
  if (a.contains("expires_in") && a["expires_in"].is_number_unsigned()) code.lifetime = a["expires_in"].get<std::uint64_t>();
  co_return code;
}

Task<void> poll_device_token(std::shared_ptr<Accounts> accounts, std::string provider, DeviceSignInConfig config,
                             DeviceCode code) {
  auto result = co_await poll_until_done(*accounts, provider, std::move(config), std::move(code));
  finish_oauth_login(*accounts, provider, std::move(result));
}

}  // namespace qv::providers::accounts
