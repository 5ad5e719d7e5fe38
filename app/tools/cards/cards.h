#pragma once
// Weather and place cards: the `weather_forecast` and `find_places` tools, which answer
// with their data and a ready OpenUI Lang card statement, and the map of a place card
// (`place_map`) drawn from OpenStreetMap tiles. The data comes from outside services over
// HTTP: Open-Meteo geocoding and forecast, a Photon geocoder, an OSRM routing service and
// a tile service.
//
// Thread safety: the tools share nothing but the settings they read; the tile cache has
// its own lock, held for one lookup or insertion, never across a request.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/async/runtime.h"
#include "app/core/json.h"
#include "app/core/result.h"
#include "app/core/mutex.h"
#include "app/http/http.h"
#include "app/tools/dispatch.h"
#include "app/tools/tool_list.h"

namespace qv::ipc {
class CommandRegistry;
}

namespace qv::tools::cards {

// Where each service answers: a scheme and host (and port), without a trailing slash.
struct CardServices {
  std::string geocoding = "https://geocoding-api.open-meteo.com";
  std::string forecast = "https://api.open-meteo.com";
  std::string photon = "https://photon.komoot.io";
  std::string routing = "https://routing.openstreetmap.de";
  std::string tiles = "https://tile.openstreetmap.org";
  std::chrono::milliseconds timeout{12'000};
  http::HttpClientOptions client;  // the user agent "Quonvelli/0.1.1" and the system proxy
};

// Whether each card kind is on (`weatherCards`, `placesCards`), read afresh at each use.
struct CardSwitches {
  std::function<bool()> weather = [] { return true; };
  std::function<bool()> places = [] { return true; };
};

// ---- text and data helpers ----

// Drops C0, DEL and C1 controls, keeps the first `limit` characters, trims.
std::string clean_card_text(std::string_view text, std::size_t limit);
// Objects as `{key: value, ...}` (keys that are not plain left out), lists as `[a, b]`,
// strings as JSON literals, numbers, true, false and null as JSON writes them.
std::string render_json_value_text(const OrderedJson& value);
// Only ASCII letters, digits and "_"; the empty key counts as plain.
bool is_plain_json_key(std::string_view key);
// The condition text of a WMO weather code ("Unknown" for any other and -1).
std::string_view weather_condition(std::int64_t code);
// The `lon` and `lat` numbers of an object, when |lon| <= 180 and |lat| <= 85.
std::optional<std::pair<double, double>> point_from_json(const OrderedJson& value);
// 1 to 3,000 bytes, each between '?' and '~'.
bool is_encoded_polyline(std::string_view text);
// (lon, lat) pairs of a precision-5 encoded polyline (latitude first in each pair); none
// when the text does not decode.
std::optional<std::vector<std::pair<double, double>>> decode_polyline(std::string_view text);

// ---- the tools ----

// Replaces the list's card tools by those the switches leave on, owned by `family`.
void card_tool_definitions(ToolList& list, const CardSwitches& switches,
                           const extension::ToolFamily* family = nullptr);

// The service's JSON answer, or the sentence of its failure.
Task<Result<OrderedJson>> fetch_service_json(const CardServices& services, std::string_view service,
                                             std::string url);

Result<OrderedJson> weather_card_from_forecast(const OrderedJson& forecast, const std::string& label,
                                               std::int64_t days);

// Compact JSON results, never failing: {"forecast", "card"} / {"places", "from", "card"} or
// {"error"}.
Task<std::string> run_weather_forecast(const CardServices& services, const CardSwitches& switches,
                                       OrderedJson arguments);
Task<std::string> run_find_places(const CardServices& services, const CardSwitches& switches, OrderedJson arguments);

// ---- the map ----

// Tile key ("{z}/{x}/{y}") to its "data:image/png;base64,..." address; emptied when full.
class TileCache {
 public:
  static constexpr std::size_t kMaxEntries = 160;
  std::optional<std::string> find(const std::string& key) const;
  void put(const std::string& key, std::string src);
  std::size_t size() const;

 private:
  mutable qv::Mutex mutex_;
  std::map<std::string, std::string> tiles_ GUARDED_BY(mutex_);
};

// The map layout of a place card's request; null when no map is drawn; "OpenStreetMap sent
// no map." when not one tile came.
Task<Result<OrderedJson>> place_map(const CardServices& services, const CardSwitches& switches, TileCache& cache,
                                    OrderedJson request);

// ---- as the program wires them ----

// Managed state: the services, the switches and the tile cache of every map.
struct CardsState {
  CardServices services;
  CardSwitches switches;
  TileCache tiles;
};

// `weather_forecast` and `find_places` as a family: offered to the desktop chat's and the
// rooms' turns, each while its switch is on.
std::unique_ptr<extension::ToolFamily> card_tool_family(std::shared_ptr<const CardsState> state);

// `place_map` {request}: the workspace and the island only.
void register_card_commands(ipc::CommandRegistry& registry);

}  // namespace qv::tools::cards
