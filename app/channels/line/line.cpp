#include "app/channels/line/line.h"

#include <fmt/format.h>

#include "app/core/utf8.h"

namespace qv::channels {

LimitedClient line_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

Task<Result<Json>> line_request(LimitedClient client, std::string method, std::string path, std::string access_token,
                                std::optional<OrderedJson> body) {
  http::HttpRequest request{.method = std::move(method), .url = std::string(kLineApiBase) + path};
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail("Could not reach LINE.");
  const Json parsed = parse_json_or_discarded(answer->body);
  const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
  if (answer->status >= 200 && answer->status <= 299) co_return value;
  if (answer->status == 401) co_return fail(std::string(kLineTokenRejected));
  if (answer->status == 429)
    co_return fail("LINE refused the message: the account's monthly message limit or rate limit is reached.");
  // A blank message is shown as it came; only a missing one reads "request failed".
  const Json& message = json_member(value, "message");
  co_return fail(fmt::format("LINE answered HTTP {}: {}", answer->status,
                             message.is_string() ? cut_chars(message.get<std::string>(), 160) : "request failed"));
}

Task<Result<std::string>> line_bot_info(LimitedClient client, std::string access_token) {
  std::string method = "GET", path = "/info";
  auto info = co_await line_request(std::move(client), std::move(method), std::move(path), std::move(access_token));
  if (!info) co_return std::move(info).error();
  if (auto user_id = json_text(*info, "userId")) co_return std::move(*user_id);
  co_return fail("LINE did not return the bot account details.");
}

}  // namespace qv::channels
