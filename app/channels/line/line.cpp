/*
 * Sends text to LINE and asks LINE for the bot's account. Every call goes through line_request,
 * which turns LINE's answer into JSON or a SendError with its HTTP status. line_send splits a
 * reply into batches, spends the reply token on the first while it is fresh, and pushes the rest
 * in order, stopping at the first push that fails. No state is shared between calls.
 */
#include "app/channels/line/line.h"

#include <fmt/format.h>

#include <cstdlib>

#include "app/core/utf8.h"

namespace qv::channels::line {

namespace {

using namespace std::chrono_literals;

constexpr auto kSendLimit = 30s;

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

OrderedJson text_message(std::string piece) {
  OrderedJson message = OrderedJson::object();
  message["type"] = "text";
  message["text"] = std::move(piece);
  return message;
}

}  // namespace

// Read again at each request. Paths are appended as they are and begin with a slash, so the value
// must not end with one.
std::string line_api_base() {
  if (const char* v = std::getenv("QUONVELLI_LINE_URL"); v != nullptr && *v != '\0') return v;
  return std::string(kLineApiBase);
}

LimitedClient line_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

// Only a status from 200 to 299 succeeds. The 401 text must stay exactly kLineTokenRejected,
// because line_send, register_webhook and line_frame recognise a rejected token by that message.
Task<Result<Json, SendError>> line_request(LimitedClient client, std::string method, std::string path,
                                           std::string access_token, std::optional<OrderedJson> body) {
  http::HttpRequest request{.method = std::move(method), .url = line_api_base() + path};
  request.headers.push_back({"Authorization", "Bearer " + access_token});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return SendError(fail(http::unreachable("Could not reach LINE.", answer)));
  const int status = answer->status;
  const Json parsed = parse_json_or_discarded(answer->body);
  const Json value = parsed.is_discarded() ? Json(nullptr) : parsed;
  if (status >= 200 && status <= 299) co_return value;
  // A rejected token is the connection's trouble, never this message's.
  if (status == 401) co_return SendError(fail(std::string(kLineTokenRejected)), status, false);
  if (status == 429)
    co_return SendError(
        fail("LINE refused the message: the account's monthly message limit or rate limit is reached."), status);
  // A blank message is shown as it came; only a missing one reads "request failed".
  const Json& message = json_member(value, "message");
  co_return SendError(fail(fmt::format("LINE answered HTTP {}: {}", status,
                                       message.is_string() ? cut_chars(message.get<std::string>(), 160)
                                                           : "request failed")),
                      status);
}

Task<Result<std::string>> line_bot_info(LimitedClient client, std::string access_token) {
  std::string method = "GET", path = "/info";
  std::optional<OrderedJson> none;
  auto info = co_await line_request(std::move(client), std::move(method), std::move(path), std::move(access_token),
                                    std::move(none));
  if (!info) co_return std::move(info).error();
  if (auto user_id = json_text(*info, "userId")) co_return std::move(*user_id);
  co_return fail("LINE did not return the bot account details.");
}

// Splits by characters but advances by the bytes of each piece, so the pieces join up to the exact
// text. For 26,000 characters there are six pieces, in batches of five and one. Empty text gives
// no batch, and line_send then succeeds without a request.
std::vector<OrderedJson> line_messages(std::string_view text) {
  std::vector<OrderedJson> batches;
  for (std::string_view rest = text; !rest.empty();) {
    std::string piece = cut_chars(rest, kLinePieceChars);
    rest.remove_prefix(piece.size());
    if (batches.empty() || batches.back().size() == kLineBatchMessages) batches.push_back(OrderedJson::array());
    batches.back().push_back(text_message(std::move(piece)));
  }
  return batches;
}

bool line_chat_id_valid(std::string_view id) {
  return id.size() >= 2 && id.size() <= 64 && std::all_of(id.begin(), id.end(), ascii_alnum);
}

Task<SendResult> line_send(ChannelSettings settings, std::string chat_id, std::string text,
                           std::optional<LineReplyToken> reply_token, std::chrono::steady_clock::time_point now,
                           http::HttpClientOptions options) {
  if (!line_chat_id_valid(chat_id)) co_return SendError(fail("LINE chat identifier was invalid."), 0, true);
  auto token = required_secret(settings, "access_token");
  if (!token) co_return std::move(token).error();
  const LimitedClient client = line_client(kSendLimit, std::move(options));
  std::vector<OrderedJson> batches = line_messages(text);
  std::size_t delivered = 0;
  // The bytes of the reply in the batches that went.
  std::size_t went = 0;
  const auto bytes_of = [](const OrderedJson& batch) {
    std::size_t n = 0;
    for (const auto& message : batch) n += message["text"].get_ref<const std::string&>().size();
    return n;
  };
  // The cast drops the fraction: a token 49.9 seconds old counts as 49 and is still used, one of
  // 50 seconds is not.
  const bool fresh = reply_token &&
                     std::chrono::duration_cast<std::chrono::seconds>(now - reply_token->handed_over) <= kLineReplyTokenLife;
  if (fresh && !batches.empty()) {
    OrderedJson body = OrderedJson::object();
    body["replyToken"] = reply_token->token;
    // Copied rather than moved, since the push loop needs this batch again if the reply request
    // fails.
    body["messages"] = batches.front();
    std::string method = "POST", path = "/message/reply";
    std::optional<OrderedJson> sent_body = std::move(body);
    auto replied = co_await line_request(client, std::move(method), std::move(path), *token, std::move(sent_body));
    if (replied) {
      delivered = 1;
      // A rejected token ends the send, as a push would carry the same one. After other failures
      // `delivered` stays 0 and the loop pushes the first batch too.
      went = bytes_of(batches.front());
    } else if (replied.error().message == kLineTokenRejected) {
      co_return std::move(replied).error();
    }
  }
  for (std::size_t i = delivered; i < batches.size(); ++i) {
    OrderedJson body = OrderedJson::object();
    body["to"] = chat_id;
    // Measured before the move below, which empties the batch.
    const std::size_t batch_bytes = bytes_of(batches[i]);
    body["messages"] = std::move(batches[i]);
    std::string method = "POST", path = "/message/push";
    std::optional<OrderedJson> sent_body = std::move(body);
    auto pushed = co_await line_request(client, std::move(method), std::move(path), *token, std::move(sent_body));
    if (!pushed) {
      SendError failed = std::move(pushed).error();
      // Tells the caller how much of the text arrived. With 26,000 ASCII characters and a failed
      // second batch this is 25,000, leaving the last 1,000 undelivered.
      failed.delivered_bytes = went;
      co_return failed;
    }
    went += batch_bytes;
  }
  co_return SendResult();
}

}  // namespace qv::channels::line
