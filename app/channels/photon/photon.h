#pragma once
// iMessage through the Photon Spectrum sidecar the person runs next to the program: its
// POST calls with their error classes, replies sent in pieces of 8000 characters, inbound
// events read from its newline-delimited JSON stream, and the connection's runner, which
// checks the sidecar's health, follows that stream and answers each message once: the ids
// answered and the first start's time are the connection's state {"since", "seen"}.
//
// Thread safety: nothing is shared; one runner per connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/async/task.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/traits.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::photon {

inline constexpr std::string_view kPhotonTokenRejected = "The Photon sidecar rejected this token.";
inline constexpr std::size_t kPhotonPieceChars = 8000;
inline constexpr std::size_t kPhotonLineBytes = 4'000'000;
inline constexpr std::chrono::seconds kPhotonHeartbeat{90};

// A failure carries the sidecar's HTTP status and, by its `error_class`, whether it stands: a
// target Photon will not write to does; a rejected token, the sidecar's settings or a passing
// outage does not.
Task<Result<Json, SendError>> photon_request(std::string sidecar, std::string token, std::string path,
                                             OrderedJson body);
Task<SendResult> photon_send(std::string sidecar, std::string token, std::string space_id, std::string text);

struct PhotonEvent {
  std::string message_id;
  std::uint64_t timestamp = 0;  // Unix seconds; 0 when none
  std::string sender;
  std::string space_id;
  std::string text;
};
std::optional<PhotonEvent> photon_parse_event(const Json& event);

// An RFC 3339 date-time as Unix seconds; none when it does not read as one.
std::optional<std::int64_t> rfc3339_seconds(std::string_view text);

Task<Result<void>> run_photon(TransportPass& pass);

RunnerFrame photon_frame();

// The checks before the program writes into a Photon space on its own: the sidecar's address
// and the token.
std::shared_ptr<const ChannelTraits> photon_traits();

// Enters Photon's runner and its sender.
Result<void> add_photon_channel(ChannelsState& state);

}  // namespace qv::channels::photon
