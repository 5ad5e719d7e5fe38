// Weather and place cards and the place map against loopback peers that speak the JSON of
// Open-Meteo, Photon and the OSRM routing service, and serve PNG tiles.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <mutex>
#include <set>

#include "app/async/runtime.h"
#include "app/tools/cards/cards.h"
#include "tests/support/limit_clock.h"
#include "tests/support/raw_http_server.h"

namespace qv::tools::cards {
namespace {

// The eight signature bytes encode to ten whole base64 characters, iVBORw0KGg, which the map test
// looks for at the start of each tile's data.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "tile-bytes";

// Blocks the test thread until the coroutine ends and returns its value; get() also rethrows an
// exception that left it.
template <class T>
T run(AsyncRuntime& rt, Task<T> task) {
  return asio::co_spawn(rt.executor(), std::move(task), asio::use_future).get();
}

// The current time is the middle of three hours, so a card that starts from now must drop 13:00.
// The halves (21.5, 22.5, 11.5, -0.5) show how the card rounds.
std::string forecast_body() {
  return R"({"current":{"time":"2026-12-19T14:00","temperature_2m":21.5,"apparent_temperature":-0.5,"weather_code":61,"wind_speed_10m":12.4},
    "hourly":{"time":["2026-12-19T13:00","2026-12-19T14:00","2026-12-19T15:00"],"temperature_2m":[20.4,21.5,22.5],
      "precipitation_probability":[10,20,30],"weather_code":[0,61,95]},
    "daily":{"time":["2026-12-19","2026-12-20"],"temperature_2m_min":[11.5,12],"temperature_2m_max":[24.4,25],
      "precipitation_probability_max":[40,50],"weather_code":[61,3]}})";
}

// One loopback server stands in for all five services, so a test's handler tells them apart by
// path. The helpers parse JSON text into arguments, run the tool on rt and return its answer as
// JSON.
class Cards : public ::testing::Test {
 protected:
  Cards() {
    state.services.geocoding = state.services.forecast = state.services.photon = state.services.routing =
        state.services.tiles = server.url("");
    state.services.client.proxy = platform::SystemProxy{};
  }
  // The lock lets one request at a time into the handler, even when tiles are fetched in parallel,
  // so a handler needs no lock of its own.
  test::RawReply answer(const test::RawRequest& r) {
    std::lock_guard lock(mu);
    return handler(r);
  }
  // Covers the whole test so far, in the order the server recorded the requests.
  std::vector<std::string> targets() {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) out.push_back(r.target);
    return out;
  }
  OrderedJson weather(std::string arguments) {
    return OrderedJson::parse(run(rt, run_weather_forecast(state.services, state.switches, OrderedJson::parse(arguments))));
  }
  OrderedJson places(std::string arguments) {
    return OrderedJson::parse(run(rt, run_find_places(state.services, state.switches, OrderedJson::parse(arguments))));
  }
  // Has three outcomes: a layout object, a null value when there is nothing to draw, and an error
  // when the tiles fail.
  Result<OrderedJson> map(std::string request) {
    return run(rt, place_map(state.services, state.switches, state.tiles, OrderedJson::parse(request)));
  }

  // Order matters: the mutex and handler are declared before the server that calls them, so they
  // exist before its first request and outlive it. The runtime is destroyed before the server.
  std::mutex mu;
  std::function<test::RawReply(const test::RawRequest&)> handler = [](const test::RawRequest&) {
    return test::RawReply::text(404, "");
  };
  test::RawHttpServer server{[this](const test::RawRequest& r) { return answer(r); }};
  AsyncRuntime rt{2, 2};
  CardsState state;
};

// The two answers overlap only in id 2, Illinois. In each of them another Springfield has more
// people, so choosing Illinois proves that the region hint was used.
constexpr std::string_view kSpringfieldPt =
    R"({"results":[{"id":1,"name":"Springfield","admin1":"Missouri","country":"Estados Unidos","population":160000,"latitude":37.2,"longitude":-93.3},
                   {"id":2,"name":"Springfield","admin1":"Illinois","country":"Estados Unidos","population":114000,"latitude":39.80172,"longitude":-89.64371}]})";
constexpr std::string_view kSpringfieldEn =
    R"({"results":[{"id":2,"name":"Springfield","admin1":"Illinois","country":"United States","population":114000,"latitude":39.80172,"longitude":-89.64371},
                   {"id":3,"name":"Springfield","admin1":"Massachusetts","country":"United States","population":150000,"latitude":42.1,"longitude":-72.6}]})";

TEST_F(Cards, AWeatherCardPicksThePlaceByItsRegionAndShowsTheHoursFromNow) {
  handler = [](const test::RawRequest& r) {
    if (r.target.starts_with("/v1/search")) {
      const bool pt = r.target.find("language=pt") != std::string::npos;
      return test::RawReply::text(200, std::string(pt ? kSpringfieldPt : kSpringfieldEn));
    }
    return test::RawReply::text(200, forecast_body());
  };
  // The input is untidy on purpose: spaces round the place, an upper-case language and zero days.
  // The text before the comma is searched and the rest is the region hint. Zero days still gives
  // one day on the card.
  auto result = weather(R"({"place":" Springfield, Illinois ","language":"PT","days":0})");
  ASSERT_TRUE(result.contains("card")) << result.dump();
  // Halves round away from zero: 21.5 gives 22 and -0.5 gives -1, while 12.4 gives 12. The country
  // is in Portuguese because the entry comes from the first search.
  EXPECT_EQ(result["card"],
            "root = Weather({place: \"Springfield, Illinois, Estados Unidos\", temp: 22, feels: -1, wind: 12, code: 61, "
            "condition: \"Rain\", readAt: \"14:00\", unit: \"°C\", hours: [{time: \"14:00\", temp: 22, rain: 20, code: "
            "61}, {time: \"15:00\", temp: 23, rain: 30, code: 95}], days: [{date: \"2026-12-19\", min: 12, max: 24, "
            "rain: 40, code: 61}], source: \"Open-Meteo\"})");
  EXPECT_EQ(result["forecast"]["place"], "Springfield, Illinois, Estados Unidos");
  auto asked = targets();
  // One search in the asked language, one in English, then the forecast.
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/v1/search?name=Springfield&count=10&language=pt&format=json");
  EXPECT_EQ(asked[1], "/v1/search?name=Springfield&count=10&language=en&format=json");
  // Coordinates are sent with four decimals, 39.80172 as 39.8017. Two days are requested although
  // the card shows one.
  EXPECT_EQ(asked[2],
            "/v1/forecast?latitude=39.8017&longitude=-89.6437&current=temperature_2m%2Capparent_temperature%2C"
            "weather_code%2Cwind_speed_10m&hourly=temperature_2m%2Cprecipitation_probability%2Cweather_code&daily="
            "weather_code%2Ctemperature_2m_max%2Ctemperature_2m_min%2Cprecipitation_probability_max&timezone=auto&"
            "forecast_days=2");
}

TEST_F(Cards, AHintThatMatchesNothingLeavesThePopulationToDecide) {
  handler = [](const test::RawRequest& r) {
    if (r.target.starts_with("/v1/search")) return test::RawReply::text(200, std::string(kSpringfieldEn));
    return test::RawReply::text(200, forecast_body());
  };
  struct Case {
    std::string arguments;
    std::string place;
    std::size_t days;
    std::size_t searches;
  };
  // Narnia matches no region, so Massachusetts wins with 150000 people against 114000, while
  // "illinois" in lower case still picks the smaller town. "pt-BR" leads to a single search, as
  // does no language. Days of 9, -2 and 2.5 all end at the two days the peer has.
  const std::vector<Case> cases = {
      {R"({"place":"Springfield, Narnia","language":"pt-BR","days":9})", "Springfield, Massachusetts, United States", 2, 1},
      {R"({"place":"Springfield, mass","days":-2})", "Springfield, Massachusetts, United States", 2, 1},
      {R"({"place":"Springfield, illinois","days":2.5})", "Springfield, Illinois, United States", 2, 1},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    auto result = weather(c.arguments);
    ASSERT_TRUE(result.contains("forecast")) << result.dump();
    EXPECT_EQ(result["forecast"]["place"], c.place) << c.arguments;
    EXPECT_EQ(result["forecast"]["days"].size(), c.days) << c.arguments;  // the peer has two days
    // The extra one is the forecast request that follows the searches.
    EXPECT_EQ(server.requests().size() - before, c.searches + 1) << c.arguments;
  }
}

// The first group fails at the place search, the next at the forecast, and the last is turned down
// before a request is made. A result whose latitude is text counts as no place at all.
TEST_F(Cards, ServiceFailuresAreTheirSentences) {
  struct Case {
    int status;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {401, "", "Open-Meteo refused the request."},
      {403, "", "Open-Meteo refused the request."},
      {429, "", "Open-Meteo's request limit was reached. Try again later."},
      {503, "", "Open-Meteo answered with status 503."},
      {200, R"({"results":[]})", "No place with that name was found."},
      {200, R"({"results":[{"id":1,"name":"X","latitude":"north","longitude":2}]})", "No place with that name was found."},
  };
  for (const auto& c : cases) {
    // Capturing the case by reference is enough, since the call finishes within the iteration.
    handler = [&c](const test::RawRequest&) { return test::RawReply::text(c.status, c.body); };
    EXPECT_EQ(weather(R"({"place":"X"})"), OrderedJson({{"error", c.error}})) << c.status;
  }
  handler = [](const test::RawRequest&) { return test::RawReply::text(200, "<html>"); };
  // The text after the colon is left open; just the fixed start is compared.
  const std::string unreadable = weather(R"({"place":"X"})")["error"];
  EXPECT_TRUE(unreadable.starts_with("Open-Meteo returned an unreadable answer: ")) << unreadable;
  handler = [](const test::RawRequest& r) {
    if (r.target.starts_with("/v1/search"))
      return test::RawReply::text(200, R"({"results":[{"id":1,"name":"X","latitude":1,"longitude":2}]})");
    return test::RawReply::text(200, R"({"hourly":{}})");
  };
  EXPECT_EQ(weather(R"({"place":"X"})"), OrderedJson({{"error", "The forecast has no current reading."}}));
  // The place is a control character between spaces, which cleaning reduces to nothing.
  EXPECT_EQ(weather(R"({"place":" \u0007 "})"), OrderedJson({{"error", "Say which place."}}));

  const std::size_t before = server.requests().size();
  // The switches are functions asked at the time of use, so replacing one takes effect on the next
  // call without rebuilding the state.
  state.switches.weather = [] { return false; };
  state.switches.places = [] { return false; };
  EXPECT_EQ(weather(R"({"place":"X"})"),
            OrderedJson({{"error", "Weather in chat is off. Turn it on in Settings → General → Chat cards."}}));
  EXPECT_EQ(places(R"({"query":"X"})"),
            OrderedJson({{"error", "Places in chat are off. Turn them on in Settings → General → Chat cards."}}));
  EXPECT_EQ(server.requests().size(), before);
  ToolList list;
  card_tool_definitions(list, state.switches);
  EXPECT_TRUE(list.names().empty());
  // The list is still empty at this point, so find_places alone shows that each card follows its
  // own switch.
  state.switches.places = [] { return true; };
  card_tool_definitions(list, state.switches);
  EXPECT_EQ(list.names(), std::vector<std::string>{"find_places"});
}

// A service that takes the request and never answers ends it at the cards' 12 seconds,
// measured on the client's clock.
TEST_F(Cards, AServiceThatNeverAnswersEndsAfterTwelveSeconds) {
  handler = [](const test::RawRequest&) { return test::RawReply().stall(); };
  struct Case {
    std::string name;
    std::function<OrderedJson()> call;
    std::string error;
  };
  const std::string stopped = "The request to 127.0.0.1 took longer than 12 seconds and was stopped.";
  const std::vector<Case> cases = {
      {"weather", [this] { return weather(R"({"place":"Lisbon"})"); }, "Open-Meteo could not be reached: " + stopped},
      {"places", [this] { return places(R"({"query":"Lisbon"})"); }, "OpenStreetMap could not be reached: " + stopped},
  };
  for (const auto& c : cases) {
    const std::size_t before = server.requests().size();
    // The predicate turns true once the peer has this case's request, which keeps the wait on the
    // test clock from being over before the request arrived.
    test::LimitClock clock([&] { return server.requests().size() > before; });
    state.services.client.test.clock = &clock.time;
    EXPECT_EQ(c.call(), OrderedJson({{"error", c.error}})) << c.name;
    // One request means no retry after the limit, and for weather also that no forecast was asked
    // for once the search had failed. The single 12-second wait below says the same of the clock.
    EXPECT_EQ(server.requests().size(), before + 1) << c.name;
    EXPECT_EQ(clock.waits(), std::vector<std::chrono::milliseconds>{std::chrono::seconds(12)}) << c.name;
  }
}

TEST_F(Cards, TheFamilyOffersItsCardsToChatsAndRoomsAndRunsACallByItsName) {
  // The empty owner makes a shared_ptr that points to the fixture's state without owning it, so
  // nothing is deleted and the family must not outlive the fixture.
  auto family = card_tool_family(std::shared_ptr<const CardsState>(std::shared_ptr<void>(), &state));
  using extension::TurnSurface;
  using V = std::vector<std::string>;
  const V both{"weather_forecast", "find_places"};
  struct Offered {
    TurnSurface surface;
    V names;
  } offered[] = {{TurnSurface::desktop_chat, both}, {TurnSurface::room, both},        {TurnSurface::messaging, V{}},
                 {TurnSurface::voice_call, V{}},    {TurnSurface::channel_memory, V{}}};
  for (const auto& c : offered) {
    SCOPED_TRACE(static_cast<int>(c.surface));
    ToolList list;
    extension::TurnOffer turn;
    turn.surface = c.surface;
    family->offer(list, turn);
    EXPECT_EQ(list.names(), c.names);
    // Each offered tool points back to the family that offered it.
    for (const auto& entry : list.entries) EXPECT_EQ(entry.family, family.get());
  }
  // Switched off, each card answers its own refusal without a request.
  state.switches.weather = [] { return false; };
  state.switches.places = [] { return false; };
  const std::string weather_off = "Weather in chat is off. Turn it on in Settings → General → Chat cards.";
  const std::string places_off = "Places in chat are off. Turn them on in Settings → General → Chat cards.";
  // With both cards off, the refusal shows which one ran. Names are compared with their case:
  // "Weather_forecast" does not reach the weather card and gets the places refusal.
  for (auto [name, refusal] : std::vector<std::pair<std::string, std::string>>{
           {"weather_forecast", weather_off}, {"find_places", places_off}, {"Weather_forecast", places_off}}) {
    ToolCallInput call;
    call.name = name;
    call.arguments = OrderedJson{{"place", "X"}, {"query", "X"}};
    EXPECT_EQ(OrderedJson::parse(run(rt, family->execute(call)).text), OrderedJson({{"error", refusal}})) << name;
  }
  EXPECT_TRUE(server.requests().empty());
}

// Longitude comes first, as in GeoJSON, so feature(1, 2, ...) lies at latitude 2. The properties
// are inserted as raw JSON, and doubled braces are fmt's way to write one.
std::string feature(double lon, double lat, std::string properties) {
  return fmt::format(R"({{"geometry":{{"coordinates":[{},{}]}},"properties":{}}})", lon, lat, properties);
}

TEST_F(Cards, APlaceFromAStartHasItsTravelTimeRouteAndMode) {
  // The handler holds this by reference, so assigning a new text later in the test changes what
  // the routing service answers.
  std::string routing_reply = R"({"routes":[{"duration":754,"distance":5234,"geometry":"_p~iF~ps|U_ulLnnqC"}]})";
  handler = [&routing_reply](const test::RawRequest& r) {
    // Must stand before the general /api/ branch, which would otherwise answer the search for the
    // start as well.
    if (r.target.starts_with("/api/?q=Rua%20Augusta"))
      return test::RawReply::text(200, "{\"features\":[" + feature(-9.13912, 38.71001, R"({"name":"Rua Augusta","city":"Lisboa"})") + "]}");
    if (r.target.starts_with("/api/"))
      return test::RawReply::text(200, "{\"features\":[" +
                                           feature(-9.14, 38.71, R"({"name":"Padaria Alfa","street":"Rua do Ouro","housenumber":"12","district":"Baixa","city":"Lisboa","state":"Lisboa"})") +
                                           "," + feature(0, 0, R"({})") + "]}");
    if (r.target.starts_with("/routed-foot/")) return test::RawReply::text(200, routing_reply);
    return test::RawReply::text(500, "");
  };
  auto result = places(R"({"query":"bakery","from":"Rua Augusta","mode":"walking","limit":9})");
  ASSERT_TRUE(result.contains("card")) << result.dump();
  // 754 seconds become 13 minutes and 5234 metres 5.2 km. The address names Lisboa once although
  // city and state both hold it. The second feature has no properties to name it and is dropped,
  // which leaves one place.
  const OrderedJson expected_place = OrderedJson::parse(
      R"({"name":"Padaria Alfa","address":"Rua do Ouro, 12, Baixa, Lisboa","lat":38.71,"lon":-9.14,"minutes":13,"km":5.2,"route":"_p~iF~ps|U_ulLnnqC","mode":"walking"})");
  EXPECT_EQ(result["places"], OrderedJson::array({expected_place}));
  EXPECT_EQ(result["from"], OrderedJson::parse(R"({"name":"Rua Augusta","address":"Lisboa","lat":38.71001,"lon":-9.13912})"));
  EXPECT_EQ(result["card"],
            "root = Place({name: \"Padaria Alfa\", address: \"Rua do Ouro, 12, Baixa, Lisboa\", lat: 38.71, lon: -9.14, "
            "minutes: 13, km: 5.2, route: \"_p~iF~ps|U_ulLnnqC\", mode: \"walking\", from: {name: \"Rua Augusta\", "
            "address: \"Lisboa\", lat: 38.71001, lon: -9.13912}})");
  auto asked = targets();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0], "/api/?q=Rua%20Augusta&limit=1");
  // The start is looked up first because its coordinates steer this search. The limit of 9 is cut
  // to 5.
  EXPECT_EQ(asked[1], "/api/?q=bakery&limit=5&lat=38.71001&lon=-9.13912");
  // The mode picks the server path, routed-foot for walking; the later "driving" part of the path
  // stays the same.
  EXPECT_EQ(asked[2], "/routed-foot/route/v1/driving/-9.13912,38.71001;-9.14,38.71?overview=simplified&geometries=polyline");

  // A routing failure still gives the card, with the mode; a too-long route is left out.
  routing_reply = R"({"routes":[{"duration":60,"distance":100,"geometry":")" + std::string(3001, 'a') + "\"}]}";
  // The geometry has 3001 characters, one of the lengths is_encoded_polyline refuses. The route is
  // dropped but the 60 seconds still count as one minute.
  auto long_route = places(R"({"query":"bakery","from":"Rua Augusta","mode":"walking"})");
  EXPECT_FALSE(long_route["places"][0].contains("route"));
  EXPECT_EQ(long_route["places"][0]["minutes"], 1);
  // An unknown mode falls back to driving, whose path this handler answers with status 500, so the
  // card comes without minutes.
  auto failed = places(R"({"query":"bakery","from":"Rua Augusta","mode":"boat"})");
  EXPECT_EQ(failed["places"][0]["mode"], "driving");
  EXPECT_FALSE(failed["places"][0].contains("minutes"));
}

TEST_F(Cards, SeveralPlacesGiveAPlacesCardAndAnUnknownStartNoRoute) {
  handler = [](const test::RawRequest& r) {
    if (r.target.starts_with("/api/?q=Nowhere")) return test::RawReply::text(200, R"({"features":[]})");
    if (r.target.starts_with("/api/?q=none")) return test::RawReply::text(200, R"({"type":"FeatureCollection"})");
    return test::RawReply::text(200, "{\"features\":[" + feature(1, 2, R"({"name":"A","district":"A","city":"C"})") + "," +
                                         feature(3, 4, R"({"street":"S","city":"C"})") + "]}");
  };
  // The unknown start becomes null, and the search below then carries no coordinates. Two places
  // give a Places card, without times or routes.
  auto result = places(R"({"query":"cafe","from":"Nowhere","limit":2})");
  EXPECT_TRUE(result["from"].is_null());
  // The district repeats the name and is left out of the address. The second place has no name, so
  // its address serves as one.
  EXPECT_EQ(result["places"][0], OrderedJson::parse(R"({"name":"A","address":"C","lat":2.0,"lon":1.0})"));
  EXPECT_EQ(result["places"][1]["name"], "S, C");
  EXPECT_EQ(result["card"], "root = Places([{name: \"A\", address: \"C\", lat: 2.0, lon: 1.0}, {name: \"S, C\", address: \"S, C\", lat: 4.0, lon: 3.0}])");
  EXPECT_EQ(targets().back(), "/api/?q=cafe&limit=2");
  // An answer without a features list is treated like an empty one.
  EXPECT_EQ(places(R"({"query":"none"})"), OrderedJson({{"error", "OpenStreetMap found no place for that."}}));
  EXPECT_EQ(places(R"({"query":"  "})"), OrderedJson({{"error", "Say what to find."}}));
}

TEST_F(Cards, AMapOfOnePlaceIsDrawnAtZoomFifteenFromCachedTiles) {
  handler = [](const test::RawRequest&) { return test::RawReply::text(200, kPng, {{"Content-Type", "image/png"}}); };
  auto layout = map(R"({"points":[{"lon":-9.14,"lat":38.71}]})");
  ASSERT_TRUE(layout) << layout.error().message;
  ASSERT_TRUE(layout->is_object());
  EXPECT_EQ((*layout)["width"], 640.0);
  EXPECT_EQ((*layout)["height"], 320.0);
  // A single pin sits in the middle of the default 640 by 320 frame.
  EXPECT_EQ((*layout)["pins"], OrderedJson::parse("[[320.0,160.0]]"));
  EXPECT_TRUE((*layout)["from"].is_null());
  EXPECT_EQ((*layout)["numbered"], false);
  EXPECT_EQ((*layout)["attribution"], "© OpenStreetMap");
  const auto& tiles = (*layout)["tiles"];
  ASSERT_FALSE(tiles.empty());
  for (const auto& t : tiles) {
    EXPECT_EQ(t["z"], 15);
    ASSERT_TRUE(t.contains("src"));
    EXPECT_TRUE(t["src"].get<std::string>().starts_with("data:image/png;base64,iVBORw0KGg"));
  }
  const std::size_t fetched = server.requests().size();
  // One request for each tile drawn, so none is fetched twice.
  EXPECT_EQ(fetched, tiles.size());
  // Tiles are fetched in parallel, so the requests come in any order.
  std::set<std::string> asked, drawn;
  for (const auto& r : server.requests()) asked.insert(r.target);
  for (const auto& t : tiles) drawn.insert(fmt::format("/15/{}/{}.png", t["x"].get<int>(), t["y"].get<int>()));
  EXPECT_EQ(asked, drawn);
  auto again = map(R"({"points":[{"lon":-9.14,"lat":38.71}]})");
  ASSERT_TRUE(again);
  EXPECT_EQ(server.requests().size(), fetched);  // every tile from the cache
}

TEST_F(Cards, MapRequestsAreReadWithinTheirLimits) {
  handler = [](const test::RawRequest& r) {
    if (r.target.starts_with("/2/")) return test::RawReply::text(200, "<html>busy</html>");
    return test::RawReply::text(200, kPng);
  };
  std::string eleven = "[";
  // Eleven points, one more than is drawn, each 0.001 degrees further west.
  for (int i = 0; i < 11; ++i) eleven += std::string(i ? "," : "") + fmt::format(R"({{"lon":{},"lat":{}}})", -9.1 - i * 0.001, 38.7);
  eleven += "]";
  auto many = map(R"({"points":)" + eleven + R"(,"width":50,"height":5000})");
  ASSERT_TRUE(many && many->is_object());
  // A width of 50 is raised to 120 and a height of 5000 cut to 1280; the eleventh point is dropped
  // without an error.
  EXPECT_EQ((*many)["width"], 120.0);
  EXPECT_EQ((*many)["height"], 1280.0);
  EXPECT_EQ((*many)["pins"].size(), 10u);
  EXPECT_EQ((*many)["numbered"], true);

  // Two continents end at the lowest zoom, whose tiles here are an HTML page: no map.
  auto far = map(R"({"points":[{"lon":-120,"lat":40},{"lon":140,"lat":-35}]})");
  ASSERT_FALSE(far);
  EXPECT_EQ(far.error().message, "OpenStreetMap sent no map.");

  // Across the 180° meridian the columns wrap to small x while left keeps growing.
  auto wrapped = map(R"({"points":[{"lon":179.999,"lat":0}]})");
  // At zoom 15 the pin lies about 23 pixels short of the meridian, with the usual 256-pixel tiles,
  // while the frame reaches 320 pixels past it. The columns there must start again at 0.
  ASSERT_TRUE(wrapped && wrapped->is_object());
  bool wrapped_to_zero = false;
  double last_left = -1e9;
  for (const auto& t : (*wrapped)["tiles"]) {
    // Tiles come row by row, so a new y ends the first row; left would start over in the next one.
    if (t["y"] != (*wrapped)["tiles"][0]["y"]) break;
    EXPECT_GT(t["left"].get<double>(), last_left);
    last_left = t["left"].get<double>();
    if (t["x"] == 0) wrapped_to_zero = true;
  }
  EXPECT_TRUE(wrapped_to_zero);

  struct NullCase {
    std::string request;
  };
  // Web Mercator tiles end near 85 degrees, so latitude 89 cannot be drawn, and a space is no
  // polyline character. Both give a null value, not an error.
  for (const auto& c : std::vector<NullCase>{{R"({"points":[{"lon":1,"lat":89}]})"},
                                             {R"({"points":[{"lon":1,"lat":2}],"route":"has space"})"}}) {
    auto none = map(c.request);
    ASSERT_TRUE(none) << c.request;
    EXPECT_TRUE(none->is_null()) << c.request;
  }
  // A start and a route are projected with the pins.
  auto routed = map(R"({"points":[{"lon":-120.2,"lat":38.5}],"from":{"lon":-126.453,"lat":43.252},"route":"_p~iF~ps|U_ulLnnqC_mqNvxq`@"})");
  ASSERT_TRUE(routed && routed->is_object());
  EXPECT_EQ((*routed)["route"].size(), 3u);
  EXPECT_TRUE((*routed)["from"].is_array());
  state.switches.places = [] { return false; };
  // With places switched off the map is null too, and no tile is fetched.
  const std::size_t before = server.requests().size();
  auto off = map(R"({"points":[{"lon":1,"lat":2}]})");
  ASSERT_TRUE(off);
  EXPECT_TRUE(off->is_null());
  EXPECT_EQ(server.requests().size(), before);
}

TEST(CardText, RenderingWritesBareKeysAndDropsOthers) {
  // "bad-key" is dropped because a hyphen cannot stand in a bare key; the other values keep their
  // JSON form.
  EXPECT_EQ(render_json_value_text(OrderedJson::parse(R"({"a_1":[1,2.5,"x"],"bad-key":1,"n":null,"t":true})")),
            R"({a_1: [1, 2.5, "x"], n: null, t: true})");
  EXPECT_EQ(clean_card_text("  ab\u0085c\u0001d  ", 120), "abcd");
  // The limit counts characters, not bytes: two of these letters take four bytes in UTF-8.
  EXPECT_EQ(clean_card_text("éééé", 2), "éé");
  EXPECT_TRUE(is_encoded_polyline("_p~iF~ps|U"));
  EXPECT_FALSE(is_encoded_polyline(""));
  EXPECT_FALSE(is_encoded_polyline(std::string(3001, 'a')));
  // The text stores latitude first, but each decoded pair is longitude, then latitude. "_p~iF"
  // holds 7700000, halved to 3850000 and divided by 100000 to give 38.5. Later points are stored
  // as differences, so the third one also checks the adding up.
  auto line = decode_polyline("_p~iF~ps|U_ulLnnqC_mqNvxq`@");
  ASSERT_TRUE(line);
  ASSERT_EQ(line->size(), 3u);
  EXPECT_DOUBLE_EQ((*line)[0].first, -120.2);
  EXPECT_DOUBLE_EQ((*line)[0].second, 38.5);
  EXPECT_DOUBLE_EQ((*line)[2].first, -126.453);
}

}  // namespace
}  // namespace qv::tools::cards
