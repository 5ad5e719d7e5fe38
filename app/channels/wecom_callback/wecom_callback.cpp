#include "app/channels/wecom_callback/wecom_callback.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/http/url.h"

namespace qv::channels {

using namespace std::chrono_literals;

Result<WecomCallbackSettings> wecom_callback_settings(const ChannelSettings& settings) {
  auto corp_id = config_text(settings, "corp_id");
  if (!corp_id) return fail("Enter the Corp ID.");
  if (!std::all_of(corp_id->begin(), corp_id->end(),
                   [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }))
    return fail("Enter the Corp ID as shown under Enterprise information (letters and digits only).");
  auto agent_id = config_number(settings, "agent_id");
  if (!agent_id) return fail("Enter the Agent ID of the self-built app.");
  auto secret = required_secret(settings, "secret");
  if (!secret) return std::move(secret).error();
  return WecomCallbackSettings{std::move(*corp_id), *agent_id, std::move(*secret)};
}

Result<WxCrypto> wxcrypt_settings(const ChannelSettings& settings) {
  auto app = wecom_callback_settings(settings);
  if (!app) return std::move(app).error();
  auto token = required_secret(settings, "token");
  if (!token) return std::move(token).error();
  auto aes_key = required_secret(settings, "aes_key");
  if (!aes_key) return std::move(aes_key).error();
  return wx_crypto_settings(*token, *aes_key, app->corp_id);
}

LimitedClient wecom_client(http::HttpClientOptions options) { return LimitedClient{20s, std::move(options)}; }

std::string wecom_error_text(std::int64_t code, std::string_view operation) {
  switch (code) {
    case 40001: case 40013: case 40091: case 41002: case 41004:
      return "WeCom rejected this Corp ID or App secret.";
    case 40056: case 301024:
      return "WeCom refused the Agent ID. Check it on the app's page.";
    case 60011: case 301002:
      return "This member is outside the app's visible range. Add them under the app's Visible to settings.";
    case 60020:
      return "WeCom refused this computer's IP address. Add it to the app's trusted IPs (Developer API → Trusted IP).";
    default:
      return fmt::format("WeCom refused the {} (errcode {}).", operation, code);
  }
}

Task<Result<std::string>> wecom_callback_token(LimitedClient client, WecomCallbackSettings app, AccessTokenCache& tokens) {
  const std::string key = token_cache_key("wecom", app.corp_id, app.secret);
  if (auto cached = tokens.find("wecom", key, std::chrono::seconds(60))) co_return std::move(*cached);
  http::HttpRequest request{.method = "GET",
                            .url = fmt::format("{}/cgi-bin/gettoken?corpid={}&corpsecret={}", kWecomApiBase,
                                               http::percent_encode(app.corp_id), http::percent_encode(app.secret))};
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail("Could not reach WeCom.");
  const Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail("WeCom returned invalid JSON.");
  std::int64_t code = json_i64(json_member(parsed, "errcode")).value_or(0);
  if (code == 0) {
    if (auto token = json_text(parsed, "access_token")) {
      tokens.put("wecom", key, *token, token_life(json_u64(json_member(parsed, "expires_in")).value_or(7200), 120, 7200));
      co_return std::move(*token);
    }
  }
  // No token although no error was reported.
  if (code == 0 || !parsed.is_object()) code = -1;
  co_return fail(wecom_error_text(code, "token request"));
}

}  // namespace qv::channels
