#pragma once
// A Home Assistant connection: the companion watches a smart home. The runner keeps the
// server's WebSocket API open (auth_required, auth, one state_changed subscription), turns
// each change of a watched entity into one sentence ("Kitchen light changed from 'off' to
// 'on' (brightness 180).") and hands it to the channel core's reply policy; an answer goes
// back as a persistent notification. Nobody writes to the companion here: the home's events
// do, so the turn runs with the owner's guard.
//
// Thread safety: one runner task per connection owns its socket and cooldown map; the
// notification call builds its own client and may run from any thread.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/task.h"
#include "app/channels/common/long_connection.h"
#include "app/channels/registries.h"
#include "app/channels/runner/frame.h"
#include "app/channels/secrets.h"
#include "app/channels/traits.h"
#include "app/channels/senders.h"
#include "app/core/json.h"
#include "app/core/result.h"

namespace qv::channels::homeassistant {

inline constexpr std::string_view kHomeAssistantTokenRejected = "Home Assistant rejected this access token.";
inline constexpr std::chrono::seconds kHomeAssistantReadLimit{120};
inline constexpr std::uint64_t kHomeAssistantDefaultCooldown = 30;

// The base URL: trimmed, every trailing "/" removed, http:// or https://.
Result<std::string> homeassistant_settings(const ChannelSettings& settings);

struct HomeAssistantWatch {
  std::vector<std::string> entities;  // in the order written
  bool watch_all = false;
};
// The comma-separated entities and the Watch all toggle; one of them must say what to watch.
Result<HomeAssistantWatch> homeassistant_entities(const ChannelSettings& settings);

// "ws://{}/api/websocket" for http://, "wss://{}/api/websocket" for https://.
Result<std::string> homeassistant_ws_url(std::string_view base_url);

// The next JSON message within the read limit. Binary frames are passed over; pings keep the
// limit from running out. `stage` is "authentication" or "event".
Task<Result<Json>> homeassistant_read(ChannelsState& state, SocketInbox& inbox, std::string_view stage);

// The moment (monotonic) each entity last let a change through during one run.
using HomeAssistantCooldowns = std::map<std::string, std::chrono::steady_clock::time_point, std::less<>>;

struct HomeAssistantChange {
  std::string entity_id;
  std::string text;
  bool operator==(const HomeAssistantChange&) const = default;
};

// The sentence of one state_changed event of a watched entity whose state text changed and
// whose cooldown has passed (the change then counts for the cooldown); none otherwise.
std::optional<HomeAssistantChange> homeassistant_state_text(const Json& event, const HomeAssistantWatch& watch,
                                                            std::chrono::seconds cooldown,
                                                            HomeAssistantCooldowns& last_forwarded,
                                                            std::chrono::steady_clock::time_point now);

// Creates a persistent notification titled "Quonvelli" with the text. A refusal carries the
// HTTP status; a rejected token never stands for the text.
Task<SendResult> homeassistant_send(std::string base_url, std::string token, std::string text);

// The settings check on save: the watch list, the URL and the token, then GET /api/.
Task<Result<void>> check_home_assistant_settings(ChannelSettings settings);

// One run of the socket; it always ends with the error that ended it.
Task<Result<void>> run_homeassistant(TransportPass& pass);

RunnerFrame homeassistant_frame();

// A home only answers inside the person's own request: it is no outreach contact.
std::shared_ptr<const ChannelTraits> homeassistant_traits();

// Enters Home Assistant's runner, its settings check and its notification sender.
Result<void> add_homeassistant_channel(ChannelsState& state);

}  // namespace qv::channels::homeassistant
