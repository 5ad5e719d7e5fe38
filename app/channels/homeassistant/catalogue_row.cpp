/*
 * Supplies Home Assistant's entry in the channel catalogue: its id, its display texts and the
 * settings fields a person fills in.
 */
#include "app/channels/catalogue_rows.h"

#include <array>

#include "app/channels/catalog_fields.h"

namespace qv::channels::homeassistant {

namespace {

// The runner and the settings check read these values by key, so a renamed key must change there
// too. Entities is optional by itself, but an empty list with Watch all off is refused.
constexpr std::array kHomeAssistantFields{
    text("url", "URL", "http://homeassistant.local:8123", "Home Assistant base URL.", kRequired),
    secret("token", "Access token", "eyJhbGciOiJIUzI1NiIs...",
           "A long-lived access token from your Home Assistant profile.", kRequired),
    text("entities", "Entities", "light.kitchen, climate.living_room",
         "Comma-separated entities to watch. Empty watches all when Watch all is on.", kOptional),
    toggle("watch_all", "Watch all", "Forward every state change. Noisy — prefer listing entities."),
    number("cooldown", "Cooldown", "30", "Seconds to wait before the same entity can trigger again (default 30).",
           kOptional)};

}  // namespace

ChannelProvider home_assistant_catalogue_row() {
  return {"home-assistant", "Home Assistant", "WebSocket events · notification replies", kHomeAssistantFields};
}

}  // namespace qv::channels::homeassistant
