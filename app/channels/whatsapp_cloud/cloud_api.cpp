#include "app/channels/whatsapp_cloud/cloud_api.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "app/channels/net/http_call.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {
constexpr std::size_t kShownChars = 160;
}  // namespace

Result<std::string> whatsapp_cloud_phone_id(const ChannelSettings& settings) {
  auto id = config_text(settings, "phone_number_id");
  if (!id) return fail("Enter the Phone number ID.");
  if (!std::all_of(id->begin(), id->end(), [](char c) { return c >= '0' && c <= '9'; }))
    return fail("The Phone number ID is the number shown under WhatsApp → API Setup, not the phone number itself.");
  return std::move(*id);
}

Task<Result<std::string>> whatsapp_cloud_check_number(std::string phone_id, std::string token,
                                                      std::chrono::milliseconds limit, http::HttpClientOptions options) {
  http::HttpRequest request{.method = "GET",
                            .url = fmt::format("{}/{}?fields=display_phone_number", kWhatsAppCloudBase, phone_id)};
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.total_timeout = limit;
  auto answer = co_await http_call(std::move(request), std::move(options));
  if (!answer) co_return fail("Could not reach Meta.");
  Json body = Json::parse(answer->body, nullptr, false);
  if (body.is_discarded()) body = nullptr;
  if (!http_success(answer->status)) co_return fail(whatsapp_cloud_error_text(static_cast<std::uint16_t>(answer->status), body));
  if (body.is_object() && body.contains("display_phone_number") && body["display_phone_number"].is_string())
    co_return body["display_phone_number"].get<std::string>();
  co_return phone_id;
}

std::string whatsapp_cloud_error_text(std::uint16_t status, const Json& body) {
  std::optional<std::int64_t> code;
  std::string message = "request failed";
  if (body.is_object() && body.contains("error") && body["error"].is_object()) {
    const Json& error = body["error"];
    if (error.contains("code") && error["code"].is_number_integer()) code = error["code"].get<std::int64_t>();
    if (error.contains("message") && error["message"].is_string()) message = error["message"].get<std::string>();
  }
  message = cut_chars(message, kShownChars);
  if (code == 131047)
    return "WhatsApp only allows a free reply within 24 hours of the person's last message (Meta error 131047).";
  if (code == 190) return "Meta rejected this access token.";
  if (code == 100 && status == 400)
    return fmt::format("Meta does not accept this Phone number ID for this token ({}).", message);
  if (code) return fmt::format("WhatsApp refused the request (Meta error {}: {}).", *code, message);
  if (status == 401) return "Meta rejected this access token.";
  return fmt::format("WhatsApp answered HTTP {}.", status);
}

}  // namespace qv::channels
