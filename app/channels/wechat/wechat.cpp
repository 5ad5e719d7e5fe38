#include "app/channels/wechat/wechat.h"

#include <algorithm>

#include <fmt/format.h>

namespace qv::channels {

using namespace std::chrono_literals;

Result<WechatSettings> wechat_settings(const ChannelSettings& settings) {
  auto app_id = config_text(settings, "app_id");
  if (!app_id) return fail("Enter the App ID.");
  const bool shaped = app_id->starts_with("wx") && std::all_of(app_id->begin(), app_id->end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  });
  if (!shaped) return fail("Enter the App ID as shown under Basic configuration (it starts with wx).");
  auto secret = required_secret(settings, "app_secret");
  if (!secret) return std::move(secret).error();
  return WechatSettings{std::move(*app_id), std::move(*secret)};
}

LimitedClient wechat_client(http::HttpClientOptions options) { return LimitedClient{20s, std::move(options)}; }

std::string wechat_error_text(std::int64_t code, std::string_view operation) {
  switch (code) {
    case 40001: case 40013: case 40125: case 41002: case 41004:
      return "WeChat rejected this App ID or App secret.";
    case 40164: case 61004:
      return "WeChat refused this computer's IP address. Add it to the IP whitelist under Basic configuration.";
    case 45015:
      return "WeChat only accepts replies within 48 hours of the user's last message.";
    case 45047:
      return "WeChat limits how many replies follow one user message. Wait for the user to write again.";
    case 48001:
      return "This Official Account has no permission to send customer-service messages (it needs a verified account).";
    default:
      return fmt::format("WeChat refused the {} (errcode {}).", operation, code);
  }
}

Task<Result<std::string>> wechat_token(LimitedClient client, WechatSettings wechat, AccessTokenCache& tokens) {
  const std::string key = token_cache_key("wechat", wechat.app_id, wechat.app_secret);
  if (auto cached = tokens.find("wechat", key, std::chrono::seconds(60))) co_return std::move(*cached);
  OrderedJson body{{"grant_type", "client_credential"},
                   {"appid", wechat.app_id},
                   {"secret", wechat.app_secret},
                   {"force_refresh", false}};
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/cgi-bin/stable_token", kWechatApiBase)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail("Could not reach WeChat.");
  const Json parsed = parse_json_or_discarded(answer->body);
  if (parsed.is_discarded()) co_return fail("WeChat returned invalid JSON.");
  if (auto token = json_text(parsed, "access_token")) {
    tokens.put("wechat", key, *token, token_life(json_u64(json_member(parsed, "expires_in")).value_or(7200), 120, 7200));
    co_return std::move(*token);
  }
  co_return fail(wechat_error_text(json_i64(json_member(parsed, "errcode")).value_or(-1), "token request"));
}

}  // namespace qv::channels
