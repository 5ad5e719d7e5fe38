// `find_places`: the Photon search, the starting place and the route.
#include <cmath>

#include <fmt/format.h>

#include "app/core/utf8.h"
#include "app/tools/cards/cards.h"
#include "app/tools/cards/query.h"

namespace qv::tools::cards {
namespace {

// A missing key or a non-object gives a shared null, so lookups can be chained without checks
// between them. Otherwise the reference points into `object`, which must outlive it.
const OrderedJson& at(const OrderedJson& object, std::string_view key) {
  static const OrderedJson null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

std::string text_of(const OrderedJson& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Five decimals, the precision of the route lines too: -23.5612345 becomes -23.56123. A value that
// is not finite becomes null.
OrderedJson rounded5(double v) {
  if (!std::isfinite(v)) return nullptr;
  return std::round(v * 1e5) / 1e5;
}

// Gives none for a feature without a position, or with neither a name nor an address. The
// coordinates come longitude first.
std::optional<OrderedJson> place_from_feature(const OrderedJson& feature) {
  const OrderedJson& coordinates = at(at(feature, "geometry"), "coordinates");
  if (!coordinates.is_array() || coordinates.size() < 2 || !coordinates[0].is_number() || !coordinates[1].is_number())
    return std::nullopt;
  const double lon = coordinates[0].get<double>();
  const double lat = coordinates[1].get<double>();
  const OrderedJson& p = at(feature, "properties");
  auto prop = [&](std::string_view key) { return clean_card_text(text_of(at(p, key)), 120); };
  const std::string street = prop("street");
  const std::string number = prop("housenumber");
  const std::string name = prop("name");
  // A house number without a street is dropped.
  std::string street_line = !street.empty() && !number.empty() ? fmt::format("{}, {}", street, number) : street;
  std::vector<std::string> parts;
  for (std::string part : {street_line, prop("district"), prop("city"), prop("state")}) {
    // Skips parts that repeat the name or an earlier part: with name and city "Recife" and state
    // "Pernambuco", the address is just "Pernambuco".
    if (part.empty() || part == name || std::find(parts.begin(), parts.end(), part) != parts.end()) continue;
    parts.push_back(std::move(part));
  }
  std::string address;
  for (const auto& part : parts) address += (address.empty() ? "" : ", ") + part;
  address = clean_card_text(address, 240);
  if (name.empty() && address.empty()) return std::nullopt;
  OrderedJson place = OrderedJson::object();
  // A place without a name shows its address as the name.
  place["name"] = name.empty() ? address : name;
  place["address"] = address;
  place["lat"] = rounded5(lat);
  place["lon"] = rounded5(lon);
  return place;
}

// An empty list means the search worked and found nothing; an error means the service failed.
// `query` and `bias` are borrowed across the request, so the caller must keep them until it ends.
Task<Result<std::vector<OrderedJson>>> geocode_place(const CardServices& services, const std::string& query,
                                                    std::int64_t limit, const OrderedJson* bias) {
  std::vector<std::pair<std::string, std::string>> keys{{"q", query}, {"limit", std::to_string(limit)}};
  if (bias != nullptr)
    if (auto point = point_from_json(*bias)) {
      keys.emplace_back("lat", fmt::format("{:.5f}", point->second));
      keys.emplace_back("lon", fmt::format("{:.5f}", point->first));
    }
  Result<OrderedJson> answer = co_await fetch_service_json(services, "OpenStreetMap", services.photon + "/api/?" + query_string(keys));
  if (!answer) co_return std::move(answer).error();
  std::vector<OrderedJson> places;
  const OrderedJson& features = at(*answer, "features");
  if (features.is_array())
    for (const auto& f : features)
      if (auto place = place_from_feature(f)) places.push_back(std::move(*place));
  co_return places;
}

// Adds minutes, km and route to the destination when the routing service answers.
Task<void> add_route(const CardServices& services, const OrderedJson& start, OrderedJson& destination,
                     const std::string& mode) {
  // The mode is chosen by this prefix alone; the later "driving" in the path is the same for every
  // mode.
  const std::string prefix = mode == "walking" ? "routed-foot" : mode == "cycling" ? "routed-bike" : "routed-car";
  // Longitude comes first, start before destination. Both places come from place_from_feature, so
  // the numbers are already rounded.
  const std::string coordinates = fmt::format("{},{};{},{}", at(start, "lon").dump(), at(start, "lat").dump(),
                                              at(destination, "lon").dump(), at(destination, "lat").dump());
  const std::string url = fmt::format("{}/{}/route/v1/driving/{}?{}", services.routing, prefix, coordinates,
                                      query_string({{"overview", "simplified"}, {"geometries", "polyline"}}));
  Result<OrderedJson> answer = co_await fetch_service_json(services, "OpenStreetMap", url);
  // Routing is an extra: on failure the destination stays as it was and the places are still
  // returned.
  if (!answer) co_return;
  const OrderedJson& routes = at(*answer, "routes");
  if (!routes.is_array() || routes.empty()) co_return;
  const OrderedJson& route = routes[0];
  // Seconds to whole minutes: 754 gives 13.
  if (const OrderedJson& d = at(route, "duration"); d.is_number())
    destination["minutes"] = static_cast<std::int64_t>(std::llround(d.get<double>() / 60.0));
  // Metres to kilometres with one decimal: 12345 gives 123 tenths, so 12.3.
  if (const OrderedJson& m = at(route, "distance"); m.is_number())
    destination["km"] = std::round(m.get<double>() / 100.0) / 10.0;
  // The same check place_map makes, which would draw no map at all for a line that fails it. A
  // line over 3,000 bytes is left out here while minutes and km remain.
  if (const OrderedJson& g = at(route, "geometry"); g.is_string() && is_encoded_polyline(g.get_ref<const std::string&>()))
    destination["route"] = g;
}

std::string error_json(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return o.dump();
}

}  // namespace

Task<std::string> run_find_places(const CardServices& services, const CardSwitches& switches, OrderedJson arguments) {
  std::string query = text_of(at(arguments, "query"));
  const OrderedJson& from_arg = at(arguments, "from");
  std::string mode = text_of(at(arguments, "mode"));
  // An unknown or missing mode counts as driving.
  if (mode != "walking" && mode != "cycling") mode = "driving";
  std::int64_t limit = 1;
  // Capped while still unsigned, so a huge value cannot turn negative in the cast. Negative and
  // fractional values leave the default of 1, and 0 is raised to 1 below.
  if (const OrderedJson& l = at(arguments, "limit"); l.is_number_unsigned()) limit = static_cast<std::int64_t>(std::min<std::uint64_t>(l.get<std::uint64_t>(), 5));
  else if (l.is_number_integer() && l.get<std::int64_t>() >= 0) limit = l.get<std::int64_t>();
  limit = std::clamp<std::int64_t>(limit, 1, 5);
  if (switches.places && !switches.places())
    co_return error_json("Places in chat are off. Turn them on in Settings → General → Chat cards.");
  query = clean_card_text(query, 120);
  if (query.empty()) co_return error_json("Say what to find.");
  std::optional<OrderedJson> start;
  if (from_arg.is_string()) {
    const std::string from = clean_card_text(from_arg.get_ref<const std::string&>(), 120);
    if (!from.empty()) {
      // The start is looked up first because its position steers the search for the query.
      auto found = co_await geocode_place(services, from, 1, nullptr);
      if (!found) co_return error_json(found.error().message);
      // A start that is not found is no error: the search goes on without bias or route.
      if (!found->empty()) start = std::move(found->front());
    }
  }
  auto places = co_await geocode_place(services, query, limit, start ? &*start : nullptr);
  if (!places) co_return error_json(places.error().message);
  if (places->empty()) co_return error_json("OpenStreetMap found no place for that.");
  // Only the first place gets a route and a mode; the mode is set even when routing gave nothing.
  if (start) {
    co_await add_route(services, *start, places->front(), mode);
    places->front()["mode"] = mode;
  }
  OrderedJson list = OrderedJson::array();
  for (auto& p : *places) list.push_back(p);
  std::string card;
  // One place becomes a `Place` that carries its start inside. Several become a `Places` list
  // without it, and there the start is found only in the result's own `from`. The copy keeps
  // `from` out of the `places` entries.
  if (list.size() == 1) {
    OrderedJson one = list[0];
    if (start) one["from"] = *start;
    card = fmt::format("root = Place({})", render_json_value_text(one));
  } else {
    card = fmt::format("root = Places({})", render_json_value_text(list));
  }
  OrderedJson out = OrderedJson::object();
  out["places"] = std::move(list);
  out["from"] = start ? *start : OrderedJson(nullptr);
  out["card"] = std::move(card);
  co_return out.dump();
}

}  // namespace qv::tools::cards
