/*
 * Builds Telegram Bot API calls and turns their answers into a result or a BotApiError. Sending
 * text goes through telegram_request once per piece, so both share the same envelope checks and
 * error sentences. The status carried by an error decides later whether a retry makes sense, and a
 * failed send in pieces also reports how many bytes went out before it. The keyboard and chat id
 * helpers only convert values and make no calls.
 */
#include "app/channels/telegram/bot_api.h"

#include <charconv>
#include <chrono>
#include <limits>

#include <fmt/format.h>

#include "app/channels/net/http_call.h"
#include "app/core/utf8.h"

namespace qv::channels::telegram {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kShownChars = 160;

}  // namespace

Task<BotApiResult<OrderedJson>> telegram_request(const TelegramApi& api, std::string token, std::string method,
                                                 OrderedJson body) {
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/bot{}/{}", api.base, token, method)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  request.total_timeout = 35s;
  http::HttpClientOptions options = api.options;
  auto answer = co_await http_call(std::move(request), std::move(options));
  // Status 0 marks a call that got no answer, so permanent() is false and another try stays open.
  if (!answer) co_return BotApiError(http::unreachable("Could not reach Telegram.", answer), 0);
  const OrderedJson envelope = parse_ordered_json_or_discarded(answer->body);
  // Before the status: an HTML error page says nothing Telegram meant.
  if (envelope.is_discarded()) co_return BotApiError("Telegram returned invalid JSON.", answer->status);
  // Success needs both a good HTTP status and a literal true in ok; a string "true" or a missing
  // ok falls through to the error branches.
  if (http_success(answer->status) && envelope.is_object() && envelope.contains("ok") && envelope["ok"] == true)
    co_return envelope.contains("result") ? envelope["result"] : OrderedJson(nullptr);
  // The rejected-token sentence has to stay first in this message, because the runner's frame
  // stops on errors that start with it.
  if (answer->status == 401 || answer->status == 404)
    co_return BotApiError(fmt::format("{} Paste only the token from @BotFather, not a bot link or username.",
                                      kTelegramTokenRejected),
                          answer->status);
  if (answer->status == 409 && method == "getUpdates")
    co_return BotApiError(
        "Telegram cannot poll this bot while a webhook or another bot process is active. Remove its webhook or stop "
        "the other process.",
        answer->status);
  std::string description = "request failed";
  if (envelope.is_object() && envelope.contains("description") && envelope["description"].is_string())
    description = cut_chars(envelope["description"].get<std::string>(), kShownChars);
  co_return BotApiError(
      fmt::format("Telegram {}: {}", http_status_line(answer->status, "<unknown status code>"), description),
      answer->status);
}

Task<BotApiResult<void>> telegram_send(const TelegramApi& api, std::string token, std::int64_t chat_id,
                                       std::string text) {
  std::string_view rest = text;
  while (!rest.empty()) {
    // Cut after every 3,500th character, wherever it falls.
    std::string piece = cut_chars(rest, kTelegramPieceChars);
    // The size is taken before the piece is moved into the body, since a moved-from string no
    // longer tells its length.
    const std::size_t body_size = piece.size();
    rest.remove_prefix(piece.size());
    OrderedJson body = OrderedJson::object();
    body["chat_id"] = chat_id;
    body["text"] = std::move(piece);
    auto sent = co_await telegram_request(api, token, "sendMessage", std::move(body));
    if (!sent) {
      BotApiError failed = std::move(sent).error();
      // rest has already lost the failed piece, so that piece's size is subtracted too. With 8,000
      // ASCII characters and a failure on the second piece this gives 8000 - 1000 - 3500 = 3500
      // bytes.
      failed.delivered_bytes = text.size() - rest.size() - body_size;
      co_return failed;
    }
  }
  co_return BotApiResult<void>();
}

OrderedJson telegram_inline_keyboard(const std::vector<std::vector<MenuButton>>& rows) {
  OrderedJson keyboard = OrderedJson::array();
  for (const auto& row : rows) {
    OrderedJson buttons = OrderedJson::array();
    for (const auto& button : row) {
      OrderedJson b = OrderedJson::object();
      b["text"] = button.label;
      b["callback_data"] = button.data;
      buttons.push_back(std::move(b));
    }
    keyboard.push_back(std::move(buttons));
  }
  OrderedJson markup = OrderedJson::object();
  markup["inline_keyboard"] = std::move(keyboard);
  return markup;
}

Result<std::int64_t> telegram_chat_id(std::string_view chat_key) {
  std::int64_t id = 0;
  const char* end = chat_key.data() + chat_key.size();
  auto [at, ec] = std::from_chars(chat_key.data(), end, id);
  // The whole key must be the number: "-1005" passes, while "", "12x", "+5" and a value beyond 64
  // bits fail.
  if (chat_key.empty() || ec != std::errc() || at != end) return fail(std::string(kTelegramBadChat));
  return id;
}

}  // namespace qv::channels::telegram
