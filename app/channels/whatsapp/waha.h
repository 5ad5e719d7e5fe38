#pragma once
// WhatsApp through a WAHA server the person runs: its REST calls (an optional X-Api-Key on
// each), replies sent in pieces of 4000 characters, and the connection's runner, which makes
// sure the WAHA session exists and runs, shows the pairing QR code as the connection's
// display while the phone is not linked, then follows the event WebSocket and answers each
// direct message once: the ids answered are the connection's state {"since", "seen"}, and a
// reply waits in the outbox until WAHA took it.
//
// Thread safety: nothing is shared; one runner per connection.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/gate.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/senders.h"
#include "app/channels/traits.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::whatsapp {

inline constexpr std::string_view kWahaKeyRejected = "WAHA rejected the API key.";
inline constexpr std::size_t kWahaPieceChars = 4000;
inline constexpr std::size_t kWahaSeenKept = 256;
inline constexpr std::string_view kWahaQrHint =
    "On your phone, open WhatsApp \u2192 Linked devices \u2192 Link a device, and scan this code.";
inline constexpr std::string_view kWahaQrPreparing = "WAHA is preparing the pairing QR code\u2026";

struct WahaTarget {
  std::string base;  // may end in a path: each call adds "/api/..." to it
  std::string session;
  std::optional<std::string> key;
  // Per request; the settings check waits less than the runner and the replies.
  std::chrono::seconds limit{30};
};

// A failure carries WAHA's HTTP status; a rejected key (401, 403) is the connection's
// trouble, so it never refuses a text for good.
Task<Result<Json, SendError>> waha_post(WahaTarget target, std::string path, OrderedJson body);
// The session record; none when WAHA does not know the session.
Task<Result<std::optional<Json>>> waha_session(WahaTarget target);
std::string waha_session_status(const Json& record);

Task<SendResult> whatsapp_send(WahaTarget target, std::string chat_id, std::string text);

// The given name, else the chat id before its first "@".
std::string whatsapp_sender_name(const std::optional<std::string>& given, std::string_view chat_id);

// A direct text message of a "message" event for `session`: its id, its timestamp (0 when
// none) and the inbound message.
struct WahaMessage {
  std::string id;
  std::uint64_t timestamp = 0;
  InboundMessage inbound;
};
std::optional<WahaMessage> whatsapp_message(const Json& event, std::string_view session);

Task<Result<void>> run_whatsapp_pass(TransportPass& pass);

RunnerFrame whatsapp_frame();

// Someone new is written to at their number, once WAHA confirms it is on WhatsApp.
std::shared_ptr<const ChannelTraits> whatsapp_traits();

// Enters WhatsApp's runner and its sender.
Result<void> add_whatsapp_channel(ChannelsState& state);

}  // namespace qv::channels::whatsapp
