/*
 * Builds the reaction, GIF and card tool families with the state they share, then registers both
 * with the modules. Service addresses start from their defaults and may be replaced from the
 * environment once, at installation. The card switches are functions instead of stored values, so
 * they look up the settings whenever they are asked.
 */
#include "app/chat/shown_families.h"

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "app/chat/chat.h"
#include "app/chat/gif_tool.h"
#include "app/chat/reaction_tool.h"
#include "app/extension/modules.h"
#include "app/ipc/state.h"
#include "app/settings/credentials.h"
#include "app/settings/settings.h"
#include "app/tools/cards/cards.h"

namespace qv::chat {

namespace {

void override_from_env(std::string& base, const char* name) {
  // An unset variable and an empty one both leave the default address in place.
  if (const char* v = std::getenv(name); v != nullptr && *v != '\0') base = v;
}

// Gives the nanoseconds within the current second, from 0 to 999,999,999: a time of 12.000000345 s
// after the epoch gives 345. A clock set before the epoch gives 0, as a negative count would turn
// into a huge unsigned number.
std::uint64_t subsec_nanos_seed() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() % 1'000'000'000);
}

// The program's live settings; settings.json is read only before they exist.
settings::Settings live_settings(ipc::StateRegistry& state) {
  auto* shared = state.find<settings::Shared>();
  return shared != nullptr ? shared->settings() : settings::load_settings();
}

}  // namespace

void install_shown_tools(extension::Modules& m) {
  // The chat is managed until exit; the families only borrow it.
  auto chat = std::shared_ptr<Chat>(std::shared_ptr<void>(), &m.require<Chat>());
  const settings::Credentials credentials = m.require<settings::Credentials>();
  // The switches below keep this pointer and use it long after this function returns, so the state
  // must outlive the card family.
  auto* state = &m.state();

  auto cards = std::make_shared<tools::cards::CardsState>();
  override_from_env(cards->services.geocoding, "QUONVELLI_GEOCODING_URL");
  override_from_env(cards->services.forecast, "QUONVELLI_FORECAST_URL");
  override_from_env(cards->services.photon, "QUONVELLI_PHOTON_URL");
  override_from_env(cards->services.routing, "QUONVELLI_ROUTING_URL");
  override_from_env(cards->services.tiles, "QUONVELLI_TILES_URL");
  cards->switches.weather = [state] { return live_settings(*state).weather_cards; };
  cards->switches.places = [state] { return live_settings(*state).places_cards; };

  auto gif = std::make_shared<GifService>();
  override_from_env(gif->api_base, "QUONVELLI_GIPHY_URL");
  gif->credentials = credentials;

  auto rooms = std::make_shared<RoomReactions>();

  m.add_family(reaction_tool_family(chat, rooms, m.runtime()));
  m.add_family(gif_tool_family(chat, gif, subsec_nanos_seed));
  m.add_family(tools::cards::card_tool_family(cards));
  // The shared pieces are moved away only after the families have taken their pointers; moved
  // earlier, the families would receive null.
  m.manage(std::move(cards));
  m.manage(std::move(gif));
  m.manage(std::move(rooms));
}

}  // namespace qv::chat
