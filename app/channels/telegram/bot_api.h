#pragma once
// The Telegram Bot API as the adapter speaks it: one call form (a POST of a JSON body to
// "{base}/bot{token}/{method}", answered by an envelope with `ok`, `result` and
// `description`), replies sent in pieces of 3,500 characters, and inline keyboards.
//
// A failed call says whether trying again can help: Telegram's 400 and 403 answers (a chat
// that is gone, a bot the person blocked) never change on a retry.
//
// Thread safety: nothing is shared; each call makes its own client.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/model_menu.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::telegram {

inline constexpr std::string_view kTelegramApiBase = "https://api.telegram.org";
inline constexpr std::size_t kTelegramPieceChars = 3500;
inline constexpr std::string_view kTelegramTokenRejected = "Telegram rejected this bot token.";
inline constexpr std::string_view kTelegramBadChat = "Telegram chat identifier was invalid.";

// Where the Bot API is reached: the base address (no trailing "/") and the client's options.
struct TelegramApi {
  std::string base = std::string(kTelegramApiBase);
  http::HttpClientOptions options;
};

// A failed call: its sentence, and Telegram's status when it answered (0 when it did not).
struct BotApiError : Error {
  int status = 0;
  std::size_t delivered_bytes = 0;  // of a text sent in pieces: the bytes of the pieces that went
  BotApiError() = default;
  BotApiError(std::string message, int status_code) : Error(std::move(message)), status(status_code) {}
  // Telegram refused the request itself; the same request fails the same way again.
  bool permanent() const { return status == 400 || status == 403; }
};

}  // namespace qv::channels::telegram

template <>
struct qv::NoResult<qv::channels::telegram::BotApiError> {
  static qv::channels::telegram::BotApiError error() { return {"The operation produced no result.", 0}; }
};

namespace qv::channels::telegram {

template <class T>
using BotApiResult = Result<T, BotApiError>;

// One Bot API call; the envelope's `result` (null when it has none).
Task<BotApiResult<OrderedJson>> telegram_request(const TelegramApi& api, std::string token, std::string method,
                                                 OrderedJson body);
// Sends the text as "sendMessage" calls of at most 3,500 characters each, in order; the first
// failing piece ends the send (earlier pieces stay delivered). An empty text sends nothing.
Task<BotApiResult<void>> telegram_send(const TelegramApi& api, std::string token, std::int64_t chat_id,
                                       std::string text);
// {"inline_keyboard": [[{"text", "callback_data"}, ...], ...]}.
OrderedJson telegram_inline_keyboard(const std::vector<std::vector<MenuButton>>& rows);
// A stored chat key as Telegram's chat id: a decimal signed 64-bit number.
Result<std::int64_t> telegram_chat_id(std::string_view chat_key);

}  // namespace qv::channels::telegram
