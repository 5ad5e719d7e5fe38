// The card tools' definitions, the service request and `weather_forecast`.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app/core/built_once.h"
#include "app/core/utf8.h"
#include "app/tools/cards/cards.h"
#include "app/tools/cards/query.h"

namespace qv::tools::cards {
namespace {

OrderedJson prop(std::string_view type, std::string_view description) {
  OrderedJson p = OrderedJson::object();
  p["type"] = type;
  p["description"] = description;
  return p;
}

// Takes exactly one required argument name; the other properties are optional to the caller, and
// the tools fill in their defaults.
OrderedJson definition(std::string_view name, std::string_view description, OrderedJson properties,
                       std::string_view required) {
  OrderedJson schema = OrderedJson::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = OrderedJson::array({required});
  OrderedJson t = OrderedJson::object();
  t["name"] = name;
  t["description"] = description;
  t["input_schema"] = std::move(schema);
  return t;
}

OrderedJson build_weather_definition() {
  OrderedJson p = OrderedJson::object();
  p["place"] = prop("string",
                    "City name in English, with the country or state after a comma when it could be ambiguous, e.g. "
                    "'New York' or 'Springfield, Illinois'. The card shows it in the user's language.");
  p["language"] = prop("string",
                       "The user's language as a two-letter code, e.g. 'pt'. Place names are matched in it and in "
                       "English.");
  // run_weather_forecast applies this default and these bounds itself, so a change belongs in both
  // places.
  p["days"] = prop("integer", "Days to show, 1 to 7. Defaults to 3.");
  return definition("weather_forecast",
                    "Read the weather for a place from Open-Meteo: now, the next hours with the chance of rain, and "
                    "the next days. Call it for any question about weather, temperature, rain or what to wear. The "
                    "result has `card`: paste it unchanged inside a fenced `openui-lang` block, then add one or two "
                    "sentences. For a quick yes or no, change `Weather(data)` to `Weather(data, \"line\", \"<your "
                    "short advice>\")`.",
                    std::move(p), "place");
}

SharedJson weather_definition() { return built_once<build_weather_definition>(); }

OrderedJson build_places_definition() {
  OrderedJson p = OrderedJson::object();
  p["query"] = prop("string",
                    "What to find: an address, a place name or a kind of place with an area, e.g. 'bakery in "
                    "Pinheiros, São Paulo'.");
  p["from"] = prop("string",
                   "Optional starting address the user gave, for travel time and the route. A search for a kind of "
                   "place also looks around it.");
  OrderedJson mode = OrderedJson::object();
  mode["type"] = "string";
  // run_find_places treats any other text as driving, so a new mode must be added there and in
  // add_route as well.
  mode["enum"] = OrderedJson::array({"driving", "walking", "cycling"});
  mode["description"] = "How the user travels. Defaults to driving.";
  p["mode"] = std::move(mode);
  // The same bounds are applied again in run_find_places.
  p["limit"] = prop("integer", "How many places, 1 to 5. Use 1 for a specific address.");
  return definition("find_places",
                    "Find a place or a few places on OpenStreetMap: name, address and position, and the travel time "
                    "and route when `from` is given. Call it for addresses, directions, \"how far is\" and \"find a … "
                    "near …\". Paste `card` unchanged inside a fenced `openui-lang` block, then add one sentence. "
                    "Never invent an address.",
                    std::move(p), "query");
}

SharedJson places_definition() { return built_once<build_places_definition>(); }

// Rounded half away from zero, saturating; null for what is not a number.
OrderedJson whole(const OrderedJson& value) {
  if (!value.is_number()) return nullptr;
  // Integers pass unchanged, which keeps large ones exact; going through double would lose digits.
  if (value.is_number_integer()) return value;
  // 21.5 becomes 22 and -2.5 becomes -3.
  const double r = std::round(value.get<double>());
  if (std::isnan(r)) return nullptr;
  // The bound is 2^63, one more than the largest signed value. Casting a double outside the range
  // is undefined, so both ends, infinities included, are caught before the cast.
  if (r >= 9.2233720368547758e18) return std::numeric_limits<std::int64_t>::max();
  if (r <= -9.2233720368547758e18) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(r);
}

// Anything but an integer that fits gives -1, for which weather_condition answers "Unknown". A
// code written as 3.0 is a floating-point number and gives -1 too.
std::int64_t code_of(const OrderedJson& value) {
  if (!value.is_number_integer()) return -1;
  if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) return -1;
  return value.get<std::int64_t>();
}

// A missing key or a non-object gives a shared null, so a forecast lacking a whole section reads
// as nulls and needs no checks. A found value is a reference into `object`, so `object` must not
// be a temporary that ends first.
const OrderedJson& at(const OrderedJson& object, std::string_view key) {
  static const OrderedJson null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

// The forecast keeps one list per quantity, matched by index. A list that is missing or too short
// gives null for that hour or day and leaves the others in place.
const OrderedJson& nth(const OrderedJson& list, std::size_t i) {
  static const OrderedJson null_value;
  return list.is_array() && i < list.size() ? list[i] : null_value;
}

// Takes characters 11 to 15 of "YYYY-MM-DDTHH:MM", the HH:MM part. Shorter text or a non-string
// gives an empty string.
std::string hour_minute(const OrderedJson& time) {
  if (!time.is_string()) return {};
  const std::string& t = time.get_ref<const std::string&>();
  return t.size() >= 16 ? t.substr(11, 5) : std::string();
}

std::string text_of(const OrderedJson& value) { return value.is_string() ? value.get<std::string>() : std::string(); }

// Leaves out empty and repeated parts, so a city state whose name and country are both "Singapore"
// is labelled once.
std::string label_of(const OrderedJson& entry) {
  std::vector<std::string> parts;
  for (auto key : {"name", "admin1", "country"}) {
    std::string v = text_of(at(entry, key));
    if (v.empty() || std::find(parts.begin(), parts.end(), v) != parts.end()) continue;
    parts.push_back(std::move(v));
  }
  return fmt::format("{}", fmt::join(parts, ", "));
}

// `hint` must already be in lower case, since only the entry's side is lowered here. A prefix is
// enough: "ill" matches "Illinois", and "br" matches both the name Brazil and its country code.
// The `_en` keys are added by run_weather_forecast when a second search returns the same place, so
// an English hint also matches an entry named in another language.
bool matches_region(const OrderedJson& entry, const std::string& hint) {
  if (hint.empty()) return true;
  for (auto key : {"country", "admin1", "country_code", "country_en", "admin1_en"})
    if (to_lower(text_of(at(entry, key))).starts_with(hint)) return true;
  return false;
}

// Returns a pointer into `results`, null only when the list is empty. The vector must stay alive
// and unchanged while the pointer is in use.
const OrderedJson* pick_best(const std::vector<OrderedJson>& results, std::string_view hint_raw) {
  const std::string hint = to_lower(hint_raw);
  std::vector<const OrderedJson*> candidates;
  for (const auto& r : results)
    if (matches_region(r, hint)) candidates.push_back(&r);
  // A hint that matches nothing is dropped, so a misspelt region still gives the largest place of
  // that name.
  if (candidates.empty())
    for (const auto& r : results) candidates.push_back(&r);
  const OrderedJson* best = nullptr;
  std::uint64_t best_population = 0;
  for (const auto* c : candidates) {
    const OrderedJson& p = at(*c, "population");
    std::uint64_t population = 0;
    if (p.is_number_unsigned()) population = p.get<std::uint64_t>();
    else if (p.is_number_integer() && p.get<std::int64_t>() >= 0) population = static_cast<std::uint64_t>(p.get<std::int64_t>());
    // The first candidate is taken even with no known population. After that only a larger one
    // wins, so on a tie the service's own order decides.
    if (best == nullptr || population > best_population) {
      best = c;
      best_population = population;
    }
  }
  return best;
}

std::string error_json(std::string_view message) {
  OrderedJson o = OrderedJson::object();
  o["error"] = message;
  return o.dump();
}

}  // namespace

void card_tool_definitions(ToolList& list, const CardSwitches& switches, const extension::ToolFamily* family) {
  // Both are removed first, whatever the switches say: a repeated call then adds no second copy,
  // and a tool switched off since the last call disappears.
  list.remove_named("weather_forecast");
  list.remove_named("find_places");
  // A card shows the person what an outside service answered.
  extension::ToolTraits card = extension::own_turn_traits();
  card.reads_outside = extension::OutsideRead::result;
  // An unset switch leaves the tool out here, whereas the run functions treat an unset one as on.
  if (switches.weather && switches.weather()) list.add(weather_definition(), card, family);
  if (switches.places && switches.places()) list.add(places_definition(), card, family);
}

// `services` and the text behind `service` are borrowed across the request, so the caller must
// keep them until the task ends; `url` is moved in. `service` is the name put into the failure
// sentences, which the tools pass on as their `error`.
Task<Result<OrderedJson>> fetch_service_json(const CardServices& services, std::string_view service, std::string url) {
  // The executor first: GCC 12 mishandles temporaries in a full expression that suspends.
  auto executor = co_await asio::this_coro::executor;
  http::HttpClient client(executor, services.client);
  http::HttpRequest request;
  request.url = std::move(url);
  request.total_timeout = services.timeout;
  http::HttpResult answer = co_await client.send(std::move(request));
  if (!answer) co_return fail(fmt::format("{} could not be reached: {}", service, answer.error().message));
  const int status = answer->status;
  // These statuses get their own sentence and so must come before the general range check, which
  // would catch them too.
  if (status == 401 || status == 403) co_return fail(fmt::format("{} refused the request.", service));
  if (status == 429) co_return fail(fmt::format("{}'s request limit was reached. Try again later.", service));
  if (status < 200 || status > 299) co_return fail(fmt::format("{} answered with status {}.", service, status));
  auto parsed = parse_ordered_json(answer->body);
  if (!parsed) co_return fail(fmt::format("{} returned an unreadable answer: {}", service, parsed.error().message));
  co_return std::move(*parsed);
}

// Fails only when the current reading has no time. Other gaps become null, an empty text or the
// code -1, so a partial forecast still gives a card.
Result<OrderedJson> weather_card_from_forecast(const OrderedJson& forecast, const std::string& label,
                                               std::int64_t days) {
  const OrderedJson& current = at(forecast, "current");
  const OrderedJson& now = at(current, "time");
  if (!now.is_string()) return fail("The forecast has no current reading.");
  const std::string& now_text = now.get_ref<const std::string&>();
  // The first 13 characters, "YYYY-MM-DDTHH", name the hour: a reading at 14:45 matches the hourly
  // entry for 14:00.
  const std::string hour_key = now_text.substr(0, std::min<std::size_t>(13, now_text.size()));
  const OrderedJson& hourly = at(forecast, "hourly");
  const OrderedJson& hour_times = at(hourly, "time");
  // Stays 0 when no entry matches, so the hours then start at the beginning of the list.
  std::size_t first = 0;
  if (hour_times.is_array())
    for (std::size_t i = 0; i < hour_times.size(); ++i)
      if (hour_times[i].is_string() && hour_times[i].get_ref<const std::string&>().starts_with(hour_key)) {
        first = i;
        break;
      }
  OrderedJson hours = OrderedJson::array();
  const std::size_t hour_count = hour_times.is_array() ? hour_times.size() : 0;
  // Starts with the current hour and takes at most six; fewer when the list ends sooner.
  for (std::size_t i = first; i < hour_count && hours.size() < 6; ++i) {
    OrderedJson h = OrderedJson::object();
    h["time"] = hour_minute(hour_times[i]);
    h["temp"] = whole(nth(at(hourly, "temperature_2m"), i));
    h["rain"] = whole(nth(at(hourly, "precipitation_probability"), i));
    h["code"] = code_of(nth(at(hourly, "weather_code"), i));
    hours.push_back(std::move(h));
  }
  const OrderedJson& daily = at(forecast, "daily");
  const OrderedJson& day_times = at(daily, "time");
  OrderedJson day_list = OrderedJson::array();
  // `days` must not be negative, as the cast would make it huge; run_weather_forecast passes 1 to
  // 7. The forecast may hold more days than wanted, and the surplus is cut here.
  const std::size_t day_count =
      std::min<std::size_t>(static_cast<std::size_t>(days), day_times.is_array() ? day_times.size() : 0);
  for (std::size_t i = 0; i < day_count; ++i) {
    OrderedJson d = OrderedJson::object();
    d["date"] = text_of(day_times[i]);
    d["min"] = whole(nth(at(daily, "temperature_2m_min"), i));
    d["max"] = whole(nth(at(daily, "temperature_2m_max"), i));
    d["rain"] = whole(nth(at(daily, "precipitation_probability_max"), i));
    d["code"] = code_of(nth(at(daily, "weather_code"), i));
    day_list.push_back(std::move(d));
  }
  OrderedJson card = OrderedJson::object();
  // Read once and used twice, so the number and the condition text in the card agree.
  const std::int64_t code = code_of(at(current, "weather_code"));
  card["place"] = label;
  card["temp"] = whole(at(current, "temperature_2m"));
  card["feels"] = whole(at(current, "apparent_temperature"));
  card["wind"] = whole(at(current, "wind_speed_10m"));
  card["code"] = code;
  card["condition"] = weather_condition(code);
  card["readAt"] = hour_minute(now);
  card["unit"] = "°C";
  card["hours"] = std::move(hours);
  card["days"] = std::move(day_list);
  card["source"] = "Open-Meteo";
  return card;
}

Task<std::string> run_weather_forecast(const CardServices& services, const CardSwitches& switches,
                                       OrderedJson arguments) {
  std::string place = text_of(at(arguments, "place"));
  // A language that is not a string counts as English.
  std::string language = at(arguments, "language").is_string() ? text_of(at(arguments, "language")) : "en";
  std::int64_t days = 3;
  // A negative, fractional or missing value keeps the default of 3, and 0 is raised to 1. Unsigned
  // values are capped at 7 before the cast, so a huge one cannot turn negative.
  if (const OrderedJson& d = at(arguments, "days"); d.is_number_unsigned() ||
                                                    (d.is_number_integer() && d.get<std::int64_t>() >= 0))
    days = std::clamp<std::int64_t>(d.is_number_unsigned() ? static_cast<std::int64_t>(std::min<std::uint64_t>(d.get<std::uint64_t>(), 7))
                                                           : d.get<std::int64_t>(),
                                    1, 7);
  // Both this check and the one for an empty place come before the first request.
  if (switches.weather && !switches.weather())
    co_return error_json("Weather in chat is off. Turn it on in Settings → General → Chat cards.");
  place = clean_card_text(place, 120);
  if (place.empty()) co_return error_json("Say which place.");
  std::string name = place;
  std::string hint;
  // Only the first comma splits: "Springfield, Illinois" searches for "Springfield" and keeps
  // "Illinois" as the hint for pick_best. Without a comma the hint is empty and every result
  // qualifies.
  if (auto comma = place.find(','); comma != std::string::npos) {
    name = trim(place.substr(0, comma));
    hint = trim(place.substr(comma + 1));
  }
  std::string code;
  for (char c : language) code += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::vector<std::string> languages;
  // Any other form, such as "pt-BR", is not sent, and the search runs in English alone.
  const bool two_letters = code.size() == 2 && std::islower(static_cast<unsigned char>(code[0])) &&
                           std::islower(static_cast<unsigned char>(code[1]));
  // The user's language goes first because the first search to find a place supplies the names its
  // label shows; English then only adds to it. For "pt" the order is pt, en.
  if (two_letters && code != "en") languages.push_back(code);
  languages.push_back("en");

  std::vector<OrderedJson> merged;
  for (const auto& lang : languages) {
    const std::string url = services.geocoding + "/v1/search?" +
                            query_string({{"name", name}, {"count", "10"}, {"language", lang}, {"format", "json"}});
    Result<OrderedJson> answer = co_await fetch_service_json(services, "Open-Meteo", url);
    // A failure in either language ends the call, even when the other search had results.
    if (!answer) co_return error_json(answer.error().message);
    const OrderedJson& results = at(*answer, "results");
    // An answer without a result list means no match in this language, so the next one is still
    // tried.
    if (!results.is_array()) continue;
    for (const auto& entry : results) {
      const OrderedJson& id = at(entry, "id");
      // The same place carries the same `id` in both languages. A repeat is folded into the entry
      // already held, which gains its English region names and keeps its own.
      auto same = std::find_if(merged.begin(), merged.end(), [&](const OrderedJson& m) { return at(m, "id") == id; });
      if (same == merged.end()) {
        merged.push_back(entry);
      } else if (same->is_object()) {
        (*same)["country_en"] = at(entry, "country");
        (*same)["admin1_en"] = at(entry, "admin1");
      }
    }
  }
  // `best` points into `merged`, which must not change from here until label_of has read the entry
  // below.
  const OrderedJson* best = pick_best(merged, hint);
  // The null check must come first, and the number checks guard the reads as double in the address
  // below.
  if (best == nullptr || !at(*best, "latitude").is_number() || !at(*best, "longitude").is_number())
    co_return error_json("No place with that name was found.");
  // At least two days are asked for, even when one is wanted: at 22:00 the first day has only two
  // hours left, and the card's six run into the next. With "auto" the times are local to the
  // place.
  const std::string url =
      services.forecast + "/v1/forecast?" +
      query_string({{"latitude", fmt::format("{:.4f}", at(*best, "latitude").get<double>())},
                    {"longitude", fmt::format("{:.4f}", at(*best, "longitude").get<double>())},
                    {"current", "temperature_2m,apparent_temperature,weather_code,wind_speed_10m"},
                    {"hourly", "temperature_2m,precipitation_probability,weather_code"},
                    {"daily", "weather_code,temperature_2m_max,temperature_2m_min,precipitation_probability_max"},
                    {"timezone", "auto"},
                    {"forecast_days", std::to_string(std::clamp<std::int64_t>(days, 2, 7))}});
  Result<OrderedJson> forecast = co_await fetch_service_json(services, "Open-Meteo", url);
  if (!forecast) co_return error_json(forecast.error().message);
  // Passes the wanted days and not the number requested, so the extra day does not show in the
  // card.
  auto card = weather_card_from_forecast(*forecast, label_of(*best), days);
  if (!card) co_return error_json(card.error().message);
  OrderedJson out = OrderedJson::object();
  // The same data twice: as JSON for the model to read, and as the statement it pastes.
  out["forecast"] = *card;
  out["card"] = fmt::format("root = Weather({})", render_json_value_text(*card));
  co_return out.dump();
}

}  // namespace qv::tools::cards
