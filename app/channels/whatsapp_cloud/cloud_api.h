#pragma once
// WhatsApp Cloud: Meta's Graph API for a business phone number. The number id, the check that
// an id and token work, and Meta's error answers as sentences.
//
// Thread safety: nothing is shared; each call makes its own client.

#include <cstdint>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/secrets.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/http/http.h"

namespace qv::channels {

inline constexpr std::string_view kWhatsAppCloudBase = "https://graph.facebook.com/v24.0";

// `phone_number_id`: digits only.
Result<std::string> whatsapp_cloud_phone_id(const ChannelSettings& settings);
// The number's display form, or the id itself when Meta gives none.
Task<Result<std::string>> whatsapp_cloud_check_number(std::string phone_id, std::string token,
                                                      std::chrono::milliseconds limit, http::HttpClientOptions options);
// The sentence for a refused call; `body` is null when the answer was not JSON.
std::string whatsapp_cloud_error_text(std::uint16_t status, const Json& body);

}  // namespace qv::channels
