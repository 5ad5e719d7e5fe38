#pragma once
// WhatsApp Cloud's inbound side: Meta's verification call, its signed notifications read into
// messages (duplicates and messages older than the connection's start dropped), the read
// marks, the per-message turn and its reply through the outbox, and the connection's runner
// on the inbound server.
//
// Thread safety: one request loop per connection reads and writes the connection state; the
// per-message tasks run beside it and touch only the outbox.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/ingress/routes.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/channels/whatsapp_cloud/cloud_api.h"
#include "app/core/json.h"

namespace qv::channels::whatsapp_cloud {

struct WhatsAppCloudMessage {
  std::string id;
  std::string chat_key;
  std::string sender_name;
  std::string sender_id;
  std::string text;
  std::uint64_t time = 0;
};

// 200 with `hub.challenge` for a subscribe call carrying the verify token; else 403 "Forbidden".
IngressResponse whatsapp_cloud_verify(std::string_view query, std::string_view verify_token);
// (wa_id, profile name) when both are strings.
std::optional<std::pair<std::string, std::string>> whatsapp_cloud_contact(const Json& contact);
// True when `header` is "sha256=" and the HMAC-SHA256 of `body` under the app secret.
bool whatsapp_cloud_signature_ok(std::optional<std::string> header, std::string_view body, std::string_view app_secret);
// The messages of a notification meant for the phone number, in order; `now` for those
// without a readable time.
std::vector<WhatsAppCloudMessage> whatsapp_cloud_messages(const Json& notification, std::string_view phone_id,
                                                          std::uint64_t now);

// One POST: signature, body, the duplicate filter and the hand-off of each new message.
Task<IngressResponse> whatsapp_cloud_webhook(ChannelsState& state, WhatsAppCloudApi api, ChannelConnection connection,
                                             ChannelSettings settings, IngressRequest request, std::string phone_id,
                                             std::string app_secret);

RunnerFrame whatsapp_cloud_frame();
TransportRun whatsapp_cloud_run(WhatsAppCloudApi api);
// Outreach reaches a person within 24 hours of their last message; past that it goes as an approved template (its name, language and body
// values) through the Cloud API.
std::shared_ptr<const ChannelTraits> whatsapp_cloud_traits();

// Enters the runner and the sender with the API at `api`.
Result<void> add_whatsapp_cloud_channel(ChannelsState& state, WhatsAppCloudApi api);
Result<void> add_whatsapp_cloud_channel(ChannelsState& state);

}  // namespace qv::channels::whatsapp_cloud
