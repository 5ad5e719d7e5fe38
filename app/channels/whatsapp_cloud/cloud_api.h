#pragma once
// WhatsApp Cloud: Meta's Graph API for a business phone number. The number id, the check that
// an id and token work, replies sent in pieces, template bodies, and Meta's error answers as
// sentences.
//
// Thread safety: nothing is shared; each call makes its own client. The default API address is
// read once per process.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels::whatsapp_cloud {

inline constexpr std::string_view kWhatsAppCloudBase = "https://graph.facebook.com/v24.0";
inline constexpr std::size_t kWhatsAppCloudPieceChars = 4096;
inline constexpr std::string_view kWhatsAppRecipientInvalid = "WhatsApp recipient was invalid.";
inline constexpr std::string_view kMetaTokenRejected = "Meta rejected this access token.";

// Where the Graph API is reached and how: the production base unless the environment's
// QUONVELLI_WHATSAPP_CLOUD_URL names another (a test peer of the whole program); tests of
// the adapter give options that serve the real host from loopback.
struct WhatsAppCloudApi {
  std::string base = std::string(kWhatsAppCloudBase);
  http::HttpClientOptions options;
};
const WhatsAppCloudApi& whatsapp_cloud_api();

// `phone_number_id`: digits only.
Result<std::string> whatsapp_cloud_phone_id(const ChannelSettings& settings);
// The number's display form, or the id itself when Meta gives none.
Task<Result<std::string>> whatsapp_cloud_check_number(WhatsAppCloudApi api, std::string phone_id, std::string token,
                                                      std::chrono::milliseconds limit);
// The same at `whatsapp_cloud_api()`'s base with `options`.
Task<Result<std::string>> whatsapp_cloud_check_number(std::string phone_id, std::string token,
                                                      std::chrono::milliseconds limit, http::HttpClientOptions options);

// Consecutive pieces of 4096 characters; none for an empty text.
std::vector<std::string> whatsapp_cloud_chunks(std::string_view text);
// A text reply to a WhatsApp id (digits only), piece by piece; a failed piece ends it. A
// recipient that is no id refuses for good, a refusal by Meta as `whatsapp_cloud_refusal`.
Task<SendResult> whatsapp_cloud_send(WhatsAppCloudApi api, ChannelSettings settings, std::string recipient,
                                     std::string text);
OrderedJson whatsapp_cloud_template_body(std::string_view recipient, std::string_view name, std::string_view language,
                                         const std::vector<std::string>& parameters);
// The sentence for a refused call; `body` is null when the answer was not JSON.
std::string whatsapp_cloud_error_text(std::uint16_t status, const Json& body);
// The `error.code` of Meta's answer, when it has one.
std::optional<std::int64_t> meta_error_code(const Json& body);
// Whether a refusal with Meta's error code stands: not for throttling or Meta's own passing
// trouble, by Meta's documented codes.
bool meta_error_stands(std::int64_t code);
// A refused send: its sentence, the status, and whether it stands: Meta's code says so where
// it names one (a rejected token and a phone number id the token may not use never do),
// else the status.
SendError whatsapp_cloud_refusal(std::uint16_t status, const Json& body);

}  // namespace qv::channels::whatsapp_cloud
