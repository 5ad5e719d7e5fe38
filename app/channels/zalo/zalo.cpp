/*
 * Sends calls to the Zalo bot API and sorts the outcome into a result, an empty long poll or an
 * error worded for the user. zalo_post builds the request, limited_call sends it under the
 * client's limit, and the answer is then judged in order: transport, HTTP status, JSON, "ok",
 * "error_code". zalo_request and zalo_clawbot_request share that order but differ in which codes
 * mean a rejected token or no updates. The two token checks look at the shape alone and send
 * nothing, while zalo_get_me asks Zalo who the token belongs to. Nothing is kept between calls.
 */
#include "app/channels/zalo/zalo.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "app/core/code_points.h"
#include "app/core/utf8.h"

namespace qv::channels::zalo {

namespace {

using namespace std::chrono_literals;

http::HttpRequest zalo_post(std::string_view token, std::string_view method, const OrderedJson& body) {
  http::HttpRequest request{.method = "POST", .url = fmt::format("{}/bot{}/{}", zalo_api_base(), token, method)};
  request.headers.push_back({"Content-Type", "application/json"});
  request.body = body.dump();
  return request;
}

// A description that is not a string becomes "request failed", and a long one is cut to 160
// characters, so the error text stays short.
std::string description(const Json& envelope) { return cut_chars(json_member(envelope, "description").is_string()
                                                                       ? json_member(envelope, "description").get<std::string>()
                                                                       : std::string("request failed"),
                                                                   160); }

// Needs a JSON true: the number 1 or the text "true" counts as a failure.
bool ok_true(const Json& envelope) { return json_member(envelope, "ok") == true; }

// Empty text is refused explicitly, because all_of is true for an empty range and ":secret" would
// otherwise pass without an id.
bool digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string zalo_api_base() {
  // Read again on each call; a variable set to nothing counts as unset, so the URL does not start
  // with an empty base.
  if (const char* v = std::getenv("QUONVELLI_ZALO_URL"); v != nullptr && *v != '\0') return v;
  return std::string(kZaloApiBase);
}

LimitedClient zalo_client(std::chrono::seconds limit, http::HttpClientOptions options) {
  return LimitedClient{limit, std::move(options)};
}

Task<Result<ZaloAnswer, SendError>> zalo_request(LimitedClient client, std::string token, std::string method,
                                                 OrderedJson body) {
  http::HttpRequest request = zalo_post(token, method, body);
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) {
    if (answer.failure() == http::HttpFailure::timeout) co_return fail("Zalo did not answer in time.");
    co_return fail(http::unreachable("Could not reach Zalo.", answer));
  }
  const int status = answer->status;
  // Decided before the body is parsed, so a getMe refusal without JSON still blames the token.
  // With other methods these statuses wait for the envelope, where a 404 does not blame the token.
  if ((status == 401 || status == 403 || status == 404) && method == "getMe") co_return fail("Zalo rejected this bot token.");
  const Json envelope = parse_json_or_discarded(answer->body);
  if (envelope.is_discarded())
    co_return SendError(fail(fmt::format("Zalo returned invalid JSON (HTTP {}).", status)), status);
  if (ok_true(envelope)) co_return ZaloAnswer{false, json_member(envelope, "result")};
  // Without a usable code the HTTP status stands in: HTTP 403 with {"ok":false} gives 403 and is
  // reported as a rejected token.
  const std::int64_t code = json_i64(json_member(envelope, "error_code")).value_or(status);
  // A rejected token is the connection's trouble, never this text's.
  if (code == 401 || code == 403 || (code == 404 && method == "getMe"))
    co_return SendError(fail("Zalo rejected this bot token."), status, false);
  // A long poll that ends with 408 is a success without updates; for another method 408 goes on to
  // the failure below.
  if (code == 408 && method == "getUpdates") co_return ZaloAnswer{true, nullptr};
  // Zalo's error codes are HTTP statuses: the code says whether the call itself was refused.
  co_return SendError(fail(fmt::format("Zalo {} failed ({}): {}", method, code, description(envelope))),
                      static_cast<int>(code));
}

Task<Result<ZaloAnswer, SendError>> zalo_clawbot_request(std::string token, std::string method, OrderedJson body,
                                                         std::chrono::seconds limit, http::HttpClientOptions options) {
  http::HttpRequest request = zalo_post(token, method, body);
  request.connect_timeout = 10s;
  LimitedClient client{limit, std::move(options)};
  auto answer = co_await limited_call(std::move(client), std::move(request));
  if (!answer) co_return fail(http::unreachable("Could not reach the Zalo Bot Platform.", answer));
  const int status = answer->status;
  // Stricter than zalo_request: these statuses blame the token for any method, 404 included, and
  // the body is not read.
  if (status == 401 || status == 403 || status == 404)
    co_return SendError(fail("Zalo rejected this ClawBot token."), status, false);
  const Json envelope = parse_json_or_discarded(answer->body);
  if (envelope.is_discarded())
    co_return SendError(fail(fmt::format("Zalo answered {} with HTTP {} and no JSON.", method, status)), status);
  if (ok_true(envelope)) co_return ZaloAnswer{false, json_member(envelope, "result")};
  // Stays empty when the envelope has no usable code, so neither comparison below matches and the
  // failure carries the HTTP status instead.
  const auto code = json_i64(json_member(envelope, "error_code"));
  if (code == 401 || code == 403) co_return SendError(fail("Zalo rejected this ClawBot token."), status, false);
  if (code == 408) co_return ZaloAnswer{true, nullptr};
  co_return SendError(fail(fmt::format("Zalo {} failed: {}", method, description(envelope))),
                      code ? static_cast<int>(*code) : status);
}

// Splits at the first colon, so "12:a:b" has the id "12" and the secret "a:b", and passes.
Result<void> zalo_bot_token(std::string_view token) {
  const auto colon = token.find(':');
  if (colon == std::string_view::npos)
    return fail("Paste the bot token from the Zalo Bot Platform. It has a numeric id, a colon and a secret.");
  const std::string_view id = token.substr(0, colon), secret = token.substr(colon + 1);
  bool blank_free = !secret.empty();
  // Steps by whole code points, since a Unicode space can take several bytes that a byte test
  // would miss.
  for (std::size_t at = 0; blank_free && at < secret.size();) {
    const CodePoint point = code_point_at(secret, at);
    blank_free = !is_unicode_space(point.value);
    at += point.size;
  }
  // A pasted link gets this far because its scheme ends in a colon, then fails here as its id is
  // not digits.
  if (!digits(id) || !blank_free)
    return fail("Paste only the bot token from the Zalo Bot Platform, not a link or a whole message.");
  return ok();
}

Result<void> zalo_clawbot_token(std::string_view token) {
  const auto colon = token.find(':');
  // The order matters: without a colon the later terms would compute positions from npos. The size
  // test refuses an empty secret, which all_of would accept.
  const bool shaped = colon != std::string_view::npos && digits(token.substr(0, colon)) && colon + 1 < token.size() &&
                      std::all_of(token.begin() + static_cast<std::ptrdiff_t>(colon) + 1, token.end(), [](char c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                               c == '_';
                      });
  if (!shaped) return fail("Paste only the ClawBot token: a numeric id, a colon and a secret.");
  return ok();
}

Task<Result<ZaloBot>> zalo_get_me(LimitedClient client, std::string token) {
  OrderedJson none = OrderedJson::object();
  std::string method = "getMe";
  // no_updates needs no check afterwards, because zalo_request sets it for getUpdates alone.
  auto me = co_await zalo_request(std::move(client), std::move(token), std::move(method), std::move(none));
  if (!me) co_return std::move(me).error();
  auto id = json_id_text(json_member(me->result, "id"));
  if (!id) co_return fail("Zalo did not return the bot details.");
  // The name is optional: anything but a string leaves it empty, whereas a missing id fails the
  // call.
  const Json& name = json_member(me->result, "account_name");
  co_return ZaloBot{std::move(*id), name.is_string() ? trim(name.get_ref<const std::string&>()) : std::string()};
}

}  // namespace qv::channels::zalo
