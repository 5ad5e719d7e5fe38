/*
 * Talks to Meta's Graph API for one business number: checks the id and token, sends text replies,
 * builds template bodies and turns refusals into sentences. A send validates the recipient and
 * settings first, cuts the text, then posts the pieces one after another and ends at the first
 * failure. Failures go through the error-code reader, which feeds both the sentence shown and the
 * decision whether the refusal stands. The API address is settled on first use and shared by later
 * callers, while the calls work on copies of it.
 */
#include "app/channels/whatsapp_cloud/cloud_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "app/channels/common/reply_pieces.h"
#include "app/channels/net/http_call.h"
#include "app/channels/ingress/platform_run.h"
#include "app/core/utf8.h"

namespace qv::channels::whatsapp_cloud {

namespace {
using namespace std::chrono_literals;
constexpr std::size_t kShownChars = 160;
constexpr auto kSendLimit = 30s;

// The token travels in the header and not in the URL, and `limit` bounds the whole exchange.
http::HttpRequest graph_call(std::string method, std::string url, const std::string& token,
                             std::chrono::milliseconds limit) {
  http::HttpRequest request{.method = std::move(method), .url = std::move(url)};
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.total_timeout = limit;
  return request;
}

// An unreadable answer becomes null, which fails the `is_object` tests below, so the error text
// falls back to the HTTP status.
Json body_json(const std::string& text) {
  Json body = parse_json_or_discarded(text);
  if (body.is_discarded()) body = nullptr;
  return body;
}

// The empty test is needed because `all_of` is true for an empty range.
bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}
}  // namespace

// The static is set up once, even when first calls race, so a later change of the environment
// variable has no effect. The object is never freed, which keeps the returned reference valid
// until the process ends. Trailing slashes are cut because callers add "/{id}" themselves.
const WhatsAppCloudApi& whatsapp_cloud_api() {
  static const WhatsAppCloudApi* api = [] {
    auto* made = new WhatsAppCloudApi;
    if (const char* base = std::getenv("QUONVELLI_WHATSAPP_CLOUD_URL"); base != nullptr && *base != '\0') {
      made->base = base;
      while (made->base.ends_with('/')) made->base.pop_back();
    }
    return made;
  }();
  return *api;
}

// The id becomes a path segment of the request URL, so anything but digits is turned away before a
// URL is built.
Result<std::string> whatsapp_cloud_phone_id(const ChannelSettings& settings) {
  auto id = config_text(settings, "phone_number_id");
  if (!id) return fail("Enter the Phone number ID.");
  if (!std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("The Phone number ID is the number shown under WhatsApp → API Setup, not the phone number itself.");
  return std::move(*id);
}

Task<Result<std::string>> whatsapp_cloud_check_number(WhatsAppCloudApi api, std::string phone_id, std::string token,
                                                      std::chrono::milliseconds limit) {
  auto request = graph_call("GET", fmt::format("{}/{}?fields=display_phone_number", api.base, phone_id), token, limit);
  auto answer = co_await http_call(std::move(request), std::move(api.options));
  if (!answer) co_return fail(http::unreachable("Could not reach Meta.", answer));
  const Json body = body_json(answer->body);
  if (!http_success(answer->status)) co_return fail(whatsapp_cloud_error_text(static_cast<std::uint16_t>(answer->status), body));
  // `contains` must come before the `[]`: on a const Json, reading a missing key that way is
  // undefined. A successful answer without the display number still counts as a pass and yields
  // the id.
  if (body.is_object() && body.contains("display_phone_number") && body["display_phone_number"].is_string())
    co_return body["display_phone_number"].get<std::string>();
  co_return phone_id;
}

Task<Result<std::string>> whatsapp_cloud_check_number(std::string phone_id, std::string token,
                                                      std::chrono::milliseconds limit, http::HttpClientOptions options) {
  // Only the base comes from the shared API; the caller's options replace the shared ones.
  WhatsAppCloudApi api{.base = whatsapp_cloud_api().base, .options = std::move(options)};
  co_return co_await whatsapp_cloud_check_number(std::move(api), std::move(phone_id), std::move(token), limit);
}

std::vector<std::string> whatsapp_cloud_chunks(std::string_view text) {
  return cut_in_pieces(text, kWhatsAppCloudPieceChars);
}

Task<SendResult> whatsapp_cloud_send(WhatsAppCloudApi api, ChannelSettings settings, std::string recipient,
                                     std::string text) {
  // Status 0 marks a failure found before any HTTP call, and `true` makes the refusal final, since
  // the same recipient would fail again.
  if (!all_digits(recipient)) co_return SendError(fail(std::string(kWhatsAppRecipientInvalid)), 0, true);
  auto phone_id = whatsapp_cloud_phone_id(settings);
  if (!phone_id) co_return std::move(phone_id).error();
  auto token = required_secret(settings, "access_token");
  if (!token) co_return std::move(token).error();
  const std::string url = fmt::format("{}/{}/messages", api.base, *phone_id);
  // Each piece waits for Meta's answer to the one before, which keeps them in order. Returning on
  // a failure leaves the accepted pieces delivered; `piece.failed` wraps the error for the piece
  // that stopped.
  for (ReplyPiece& piece : placed_pieces(text, whatsapp_cloud_chunks(text))) {
    OrderedJson body = OrderedJson::object();
    body["messaging_product"] = "whatsapp";
    body["recipient_type"] = "individual";
    body["to"] = recipient;
    body["type"] = "text";
    OrderedJson content = OrderedJson::object();
    content["body"] = std::move(piece.text);
    content["preview_url"] = false;
    body["text"] = std::move(content);
    auto request = graph_call("POST", url, *token, kSendLimit);
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = dump_json(body);
    // The options are copied, not moved, because the next piece needs them again.
    auto answer = co_await http_call(std::move(request), api.options);
    if (!answer) co_return piece.failed(fail(http::unreachable("Could not reach Meta.", answer)));
    if (!http_success(answer->status))
      co_return piece.failed(
          whatsapp_cloud_refusal(static_cast<std::uint16_t>(answer->status), body_json(answer->body)));
  }
  co_return SendResult();
}

OrderedJson whatsapp_cloud_template_body(std::string_view recipient, std::string_view name, std::string_view language,
                                         const std::vector<std::string>& parameters) {
  OrderedJson body = OrderedJson::object();
  body["messaging_product"] = "whatsapp";
  body["recipient_type"] = "individual";
  body["to"] = recipient;
  body["type"] = "template";
  OrderedJson form = OrderedJson::object();
  form["name"] = name;
  form["language"] = OrderedJson{{"code", language}};
  // Without parameters the "components" key is left out altogether. Otherwise the values keep the
  // order of the vector, as one "body" component.
  if (!parameters.empty()) {
    OrderedJson values = OrderedJson::array();
    for (const auto& p : parameters) {
      OrderedJson v = OrderedJson::object();
      v["type"] = "text";
      v["text"] = p;
      values.push_back(std::move(v));
    }
    OrderedJson component = OrderedJson::object();
    component["type"] = "body";
    component["parameters"] = std::move(values);
    form["components"] = OrderedJson::array({std::move(component)});
  }
  body["template"] = std::move(form);
  return body;
}

// Gives none for a null body, a missing "error" object or a code that is not an integer; a code
// sent as the string "190" therefore counts as no code.
std::optional<std::int64_t> meta_error_code(const Json& body) {
  if (!body.is_object() || !body.contains("error") || !body["error"].is_object()) return std::nullopt;
  const Json& error = body["error"];
  if (error.contains("code") && error["code"].is_number_integer()) return error["code"].get<std::int64_t>();
  return std::nullopt;
}

// Codes outside the list stand: 130429 gives false, while 131047 gives true.
bool meta_error_stands(std::int64_t code) {
  // Throttling (4, 80007, 130429, 131048, 131056) and Meta's own passing trouble (1, 2, 131000,
  // 131016, 133004): Meta's documentation says to try again later.
  static constexpr std::int64_t kPasses[] = {1, 2, 4, 80007, 130429, 131000, 131016, 131048, 131056, 133004};
  return std::find(std::begin(kPasses), std::end(kPasses), code) == std::end(kPasses);
}

// The order of the tests matters. Code 100 with status 400 does not stand, though
// `meta_error_stands(100)` alone would say it does; code 100 with status 403 reaches that function
// and stands. Status 401 without a code does not stand, and status 500 without a code is left to
// SendError to judge from the status.
SendError whatsapp_cloud_refusal(std::uint16_t status, const Json& body) {
  Error said = fail(whatsapp_cloud_error_text(status, body));
  const auto code = meta_error_code(body);
  // A rejected token, or a phone number id this token may not use, is the connection's
  // trouble, never this message's.
  if (code == 190 || (code == 100 && status == 400) || (!code && status == 401))
    return SendError(std::move(said), status, false);
  if (code) return SendError(std::move(said), status, meta_error_stands(*code));
  return SendError(std::move(said), status);
}

std::string whatsapp_cloud_error_text(std::uint16_t status, const Json& body) {
  const std::optional<std::int64_t> code = meta_error_code(body);
  std::string message = "request failed";
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const Json& error = body["error"];
    if (error.contains("message") && error["message"].is_string()) message = error["message"].get<std::string>();
  }
  message = cut_chars(message, kShownChars);
  // Specific codes are tested before the general sentence, and the status counts only where there
  // is no code, or beside code 100. Status 400 with code 131047 gives the 24-hour sentence; status
  // 502 with a null body gives "WhatsApp answered HTTP 502."
  if (code == 131047)
    return "WhatsApp only allows a free reply within 24 hours of the person's last message (Meta error 131047).";
  if (code == 190) return "Meta rejected this access token.";
  if (code == 100 && status == 400)
    return fmt::format("Meta does not accept this Phone number ID for this token ({}).", message);
  if (code) return fmt::format("WhatsApp refused the request (Meta error {}: {}).", *code, message);
  if (status == 401) return "Meta rejected this access token.";
  return fmt::format("WhatsApp answered HTTP {}.", status);
}

}  // namespace qv::channels::whatsapp_cloud
