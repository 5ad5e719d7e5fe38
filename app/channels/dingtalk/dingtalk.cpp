/*
 * Checks a DingTalk app's settings and makes two calls with them: one for an access token, one for
 * a Stream address. Both post JSON through `limited_call` and read the answer as JSON or null, so
 * an unreadable body ends in the same error text as an unexplained refusal. The token goes through
 * the shared cache. Opening a stream sends the ID and secret itself, so it needs no token first
 * and asks anew each time.
 */
#include "app/channels/dingtalk/dingtalk.h"

#include <algorithm>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/http/url.h"

namespace qv::channels::dingtalk {

namespace {

// `path` is joined directly to the base address, so it must start with "/".
http::HttpRequest json_post(std::string path, const OrderedJson& body) {
  http::HttpRequest request{.method = "POST", .url = std::string(kDingtalkApiBase) + path};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  return request;
}

Json body_or_null(const http::HttpResponse& response) {
  Json parsed = parse_json_or_discarded(response.body);
  // Null stands for a body that is not JSON, and `dingtalk_error_text` turns it into "request
  // failed".
  return parsed.is_discarded() ? Json(nullptr) : parsed;
}

}  // namespace

Result<DingTalkSettings> dingtalk_settings(const ChannelSettings& settings) {
  auto client_id = config_text(settings, "clientId");
  if (!client_id) return fail("Enter the Client ID.");
  // Plain ASCII ranges, so a blank inside the ID or a label pasted along with it is refused before
  // any request is made.
  if (!std::all_of(client_id->begin(), client_id->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
      }))
    return fail("Enter only the Client ID (AppKey).");
  auto secret = required_secret(settings, "clientSecret");
  if (!secret) return std::move(secret).error();
  return DingTalkSettings{std::move(*client_id), std::move(*secret)};
}

LimitedClient dingtalk_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

std::string dingtalk_error_text(const Json& body) {
  if (!body.is_object()) return "request failed";
  // The first of the two members present decides, even when it is not a string.
  const char* key = body.contains("message") ? "message" : "errmsg";
  return answer_message(body, key);
}

Task<Result<std::string>> dingtalk_token(LimitedClient client, DingTalkSettings dingtalk, AccessTokenCache& tokens) {
  // The secret is part of the key, so a token obtained with an earlier secret is not found after
  // the secret changes.
  const std::string key = token_cache_key("dingtalk", dingtalk.client_id, dingtalk.client_secret);
  if (auto cached = tokens.find("dingtalk", key, std::chrono::seconds(300))) co_return std::move(*cached);
  OrderedJson body{{"appKey", dingtalk.client_id}, {"appSecret", dingtalk.client_secret}};
  http::HttpRequest request = json_post("/v1.0/oauth2/accessToken", body);
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach DingTalk.", answer));
  const Json parsed = body_or_null(*answer);
  // The token decides before the status does, and just this branch writes to the cache, so a
  // refusal is not remembered.
  if (auto token = json_text(parsed, "accessToken")) {
    // A missing `expireIn` counts as 7200 s. With the 300 s margin above, such a token is reused
    // for about 6900 s.
    tokens.put("dingtalk", key, *token, token_life(json_u64(json_member(parsed, "expireIn")).value_or(7200), 600, 7200));
    co_return std::move(*token);
  }
  // 400 to 403 are reported as bad credentials; others, such as 429 or 500, get the general text
  // with their status.
  if (answer->status >= 400 && answer->status <= 403)
    co_return fail(fmt::format("{} ({})", kDingtalkRejected, dingtalk_error_text(parsed)));
  co_return fail(fmt::format("DingTalk did not issue an access token (HTTP {}): {}", answer->status,
                             dingtalk_error_text(parsed)));
}

Task<Result<std::string>> dingtalk_open_stream(LimitedClient client, DingTalkSettings dingtalk) {
  // The single subscription asks for robot messages as callbacks; other topics would need an entry
  // of their own.
  OrderedJson body{{"clientId", dingtalk.client_id},
                   {"clientSecret", dingtalk.client_secret},
                   {"subscriptions", OrderedJson::array({{{"type", "CALLBACK"}, {"topic", "/v1.0/im/bot/messages/get"}}})},
                   {"ua", "quonvelli"},
                   {"localIp", ""}};
  http::HttpRequest request = json_post("/v1.0/gateway/connections/open", body);
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach DingTalk.", answer));
  const Json parsed = body_or_null(*answer);
  // Tested before the general non-2xx case, which would otherwise swallow the credentials message.
  if (answer->status >= 400 && answer->status <= 403)
    co_return fail(fmt::format("{} ({})", kDingtalkRejected, dingtalk_error_text(parsed)));
  if (answer->status < 200 || answer->status > 299)
    co_return fail(fmt::format("DingTalk would not open a Stream connection (HTTP {}): {}", answer->status,
                               dingtalk_error_text(parsed)));
  const auto endpoint = json_text(parsed, "endpoint");
  // A 2xx answer is not enough: the address must be an encrypted WebSocket one, because the ticket
  // travels in its query.
  if (!endpoint || endpoint->size() <= 5 || !endpoint->starts_with("wss://"))
    co_return fail("DingTalk did not return a Stream mode address.");
  const auto ticket = json_text(parsed, "ticket");
  if (!ticket) co_return fail("DingTalk did not return a Stream mode ticket.");
  // An address ending in "/connect" gets "?ticket=", one ending in "/connect?v=1" gets "&ticket=".
  // Encoding keeps a "&" or "=" in the ticket from splitting the query.
  co_return fmt::format("{}{}ticket={}", *endpoint, endpoint->find('?') == std::string::npos ? "?" : "&",
                        http::percent_encode(*ticket));
}

}  // namespace qv::channels::dingtalk
