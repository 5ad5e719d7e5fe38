#include "app/channels/qqbot/qqbot.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace qv::channels {

namespace {

// A JSON unsigned integer, or a text of digits with an optional leading "+"; else 7200.
std::uint64_t lifetime(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (!value.is_string()) return 7200;
  std::string_view text = value.get_ref<const std::string&>();
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty() || text.size() > 20 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 7200;
  std::uint64_t number = 0;
  for (char c : text) {
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (number > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 7200;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace

Result<QqBotSettings> qqbot_settings(const ChannelSettings& settings) {
  auto app_id = config_text(settings, "appId");
  if (!app_id) return fail("Enter the App ID.");
  if (!std::all_of(app_id->begin(), app_id->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("Enter only the App ID (digits).");
  const bool sandbox = config_flag(settings, "sandbox", false);
  auto secret = required_secret(settings, "appSecret");
  if (!secret) return std::move(secret).error();
  return QqBotSettings{std::move(*app_id), std::move(*secret), std::string(sandbox ? kQqSandboxApiBase : kQqApiBase)};
}

LimitedClient qq_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

std::string qqbot_error_text(const Json& answer) { return answer_message(answer, "message"); }

Task<Result<std::string>> qqbot_token(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens) {
  const std::string key = token_cache_key("qqbot", qq.app_id, qq.app_secret);
  if (auto cached = tokens.find("qqbot", key, std::chrono::seconds(120))) co_return std::move(*cached);
  OrderedJson body{{"appId", qq.app_id}, {"clientSecret", qq.app_secret}};
  http::HttpRequest request{.method = "POST", .url = std::string(kQqTokenUrl)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail("Could not reach QQ.");
  const Json parsed = parse_json_or_discarded(answer->body);
  const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
  if (auto token = json_text(value, "access_token")) {
    tokens.put("qqbot", key, *token, token_life(lifetime(json_member(value, "expires_in")), 300, 7200));
    co_return std::move(*token);
  }
  if (!parsed.is_discarded() && answer->status < 500 && value.is_object() && value.contains("code"))
    co_return fail(fmt::format("{} ({})", "QQ rejected this App ID or App Secret.", qqbot_error_text(value)));
  co_return fail(fmt::format("QQ did not issue an access token (HTTP {}): {}", answer->status, qqbot_error_text(value)));
}

void qqbot_forget_token(AccessTokenCache& tokens, const QqBotSettings& qq) {
  tokens.forget("qqbot", token_cache_key("qqbot", qq.app_id, qq.app_secret));
}

Task<Result<std::string>> qqbot_gateway_url(LimitedClient client, QqBotSettings qq, AccessTokenCache& tokens) {
  for (int attempt = 0;; ++attempt) {
    auto token = co_await qqbot_token(client, qq, tokens);
    if (!token) co_return std::move(token).error();
    http::HttpRequest request{.method = "GET", .url = qq.api_base + "/gateway"};
    request.headers.push_back({"Authorization", fmt::format("QQBot {}", *token)});
    auto answer = co_await limited_call(client, std::move(request));
    if (!answer) co_return fail("Could not reach QQ.");
    const Json parsed = parse_json_or_discarded(answer->body);
    const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
    if (answer->status == 401 && attempt == 0) {
      qqbot_forget_token(tokens, qq);
      continue;
    }
    if (answer->status < 200 || answer->status > 299)
      co_return fail(fmt::format("QQ would not hand out its gateway (HTTP {}): {}", answer->status, qqbot_error_text(value)));
    auto url = json_text(value, "url");
    if (!url || !url->starts_with("wss://")) co_return fail("QQ did not return a gateway address.");
    co_return std::move(*url);
  }
}

}  // namespace qv::channels
