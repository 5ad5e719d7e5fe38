// The map of a place card: zoom and centre, the covering OpenStreetMap tiles, and the pins,
// start and route in image pixels.
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "app/tools/cards/cards.h"
#include "app/async/all_of.h"
#include "app/core/mutex.h"

namespace qv::tools::cards {
namespace {

// Points after the tenth get no pin and do not affect the zoom.
constexpr std::size_t kMaxPoints = 10;
// The largest image, 1280 by 1280 pixels, touches at most 6 by 6 = 36 tiles, so this bound matters
// once the sizes allowed in place_map grow.
constexpr std::size_t kMaxTiles = 40;
constexpr std::size_t kMaxTileBytes = 1'048'576;

using Point = std::pair<double, double>;  // lon, lat

// Web Mercator pixels in a square world of 256 * 2^z a side, with y growing southwards: (0, 0) at
// zoom 2 gives (512, 512). The formula runs off to infinity at the poles, so callers keep
// latitudes within 85 degrees.
Point project(const Point& p, int z) {
  const double size = 256.0 * std::pow(2.0, z);
  const double phi = p.second * std::numbers::pi / 180.0;
  const double x = (p.first + 180.0) / 360.0 * size;
  const double y = (1.0 - std::log(std::tan(phi) + 1.0 / std::cos(phi)) / std::numbers::pi) / 2.0 * size;
  return {x, y};
}

OrderedJson tenth(double v) {
  if (!std::isfinite(v)) return nullptr;
  return std::round(v * 10.0) / 10.0;
}

// `left` and `top` are the world pixels of the image's upper left corner at the same zoom; mixing
// zooms would misplace the point.
OrderedJson project_to_image(const Point& p, int z, double left, double top) {
  const Point w = project(p, z);
  return OrderedJson::array({tenth(w.first - left), tenth(w.second - top)});
}

// A missing, fractional or non-numeric value gives the fallback, an integer out of range the
// nearer bound: with 120 to 1280, 50 becomes 120 and 5000 becomes 1280.
std::int64_t clamped_size(const OrderedJson& request, std::string_view key, std::int64_t fallback, std::int64_t lo,
                          std::int64_t hi) {
  if (!request.is_object()) return fallback;
  auto it = request.find(key);
  if (it == request.end() || !it->is_number_integer()) return fallback;
  // Compared as unsigned first, because a value above the signed range would turn negative in the
  // cast and end up at `lo`.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>() > static_cast<std::uint64_t>(hi) ? hi : std::max<std::int64_t>(lo, it->get<std::int64_t>());
  return std::clamp<std::int64_t>(it->get<std::int64_t>(), lo, hi);
}

// The pointers must outlive the task, while the key is held by value across the request. Failures
// are not cached, so the next map asks for that tile again.
Task<std::optional<std::string>> fetch_map_tile(const CardServices* services, TileCache* cache, std::string key) {
  if (auto hit = cache->find(key)) co_return hit;
  // The executor first: GCC 12 mishandles temporaries in a full expression that suspends.
  auto executor = co_await asio::this_coro::executor;
  http::HttpClient client(executor, services->client);
  http::HttpRequest request;
  request.url = fmt::format("{}/{}.png", services->tiles, key);
  request.total_timeout = services->timeout;
  // One byte more than is accepted, so a body of that length can still be told from one that just
  // fits; the size check below refuses it.
  request.max_body_bytes = kMaxTileBytes + 1;
  http::HttpResult answer = co_await client.send(std::move(request));
  if (!answer || answer->status < 200 || answer->status > 299) co_return std::nullopt;
  const std::string& body = answer->body;
  if (body.size() < 4 || body.size() > kMaxTileBytes) co_return std::nullopt;
  // The first four bytes of the PNG signature. Without this check, an error page sent with status
  // 200 would be cached as an image.
  if (static_cast<unsigned char>(body[0]) != 0x89 || body[1] != 'P' || body[2] != 'N' || body[3] != 'G')
    co_return std::nullopt;
  std::string encoded(boost::beast::detail::base64::encoded_size(body.size()), '\0');
  // encoded_size gives the room to reserve; encode returns the length really written.
  encoded.resize(boost::beast::detail::base64::encode(encoded.data(), body.data(), body.size()));
  std::string src = "data:image/png;base64," + encoded;
  cache->put(key, src);
  co_return src;
}

}  // namespace

// Returns a copy made under the lock, so a later clear by another map cannot pull the text away
// from the caller.
std::optional<std::string> TileCache::find(const std::string& key) const {
  qv::MutexLock lock(mutex_);
  auto it = tiles_.find(key);
  if (it == tiles_.end()) return std::nullopt;
  return it->second;
}

void TileCache::put(const std::string& key, std::string src) {
  qv::MutexLock lock(mutex_);
  // A full cache is emptied as a whole before the insertion, with no record of age or use, so it
  // holds at most kMaxEntries tiles.
  if (tiles_.size() >= kMaxEntries) tiles_.clear();
  tiles_[key] = std::move(src);
}

std::size_t TileCache::size() const {
  qv::MutexLock lock(mutex_);
  return tiles_.size();
}

// The tiles in the keys' order, none where a request failed.
Task<std::vector<std::optional<std::string>>> fetch_map_tiles(const CardServices* services,
                                                              TileCache* cache, std::vector<std::string> keys) {
  std::vector<Task<std::optional<std::string>>> fetches;
  for (auto& key : keys) fetches.push_back(fetch_map_tile(services, cache, std::move(key)));
  auto fetched = co_await all_of(std::move(fetches));
  std::vector<std::optional<std::string>> images;
  // A fetch that failed as a task and one that returned no tile both become an empty entry. The
  // entry must stay in place, because place_map pairs images and tiles by index.
  for (auto& image : fetched) images.push_back(image ? std::move(*image) : std::nullopt);
  co_return images;
}

Task<Result<OrderedJson>> place_map(const CardServices& services, const CardSwitches& switches, TileCache& cache,
                                    OrderedJson request) {
  // An unset switch counts as on. When it is off, the answer is null and no request goes out.
  if (switches.places && !switches.places()) co_return OrderedJson(nullptr);
  std::vector<Point> points;
  std::size_t point_count = 0;
  if (request.is_object())
    if (auto it = request.find("points"); it != request.end() && it->is_array()) {
      // Counts the whole list, even past kMaxPoints, and later decides whether the pins are
      // numbered.
      point_count = it->size();
      for (std::size_t i = 0; i < it->size() && i < kMaxPoints; ++i) {
        auto p = point_from_json((*it)[i]);
        // One bad point gives up the whole map; skipping it would shift later pins away from the
        // places they stand for.
        if (!p) co_return OrderedJson(nullptr);
        points.push_back(*p);
      }
    }
  const double width = static_cast<double>(clamped_size(request, "width", 640, 120, 1280));
  const double height = static_cast<double>(clamped_size(request, "height", 320, 80, 1280));
  std::optional<Point> start;
  std::vector<Point> route;
  if (request.is_object()) {
    // An unusable start is merely left out, unlike an unusable point or route text.
    if (auto it = request.find("from"); it != request.end()) start = point_from_json(*it);
    if (auto it = request.find("route"); it != request.end() && it->is_string()) {
      const std::string& line = it->get_ref<const std::string&>();
      if (!is_encoded_polyline(line)) co_return OrderedJson(nullptr);
      auto decoded = decode_polyline(line);
      if (!decoded) co_return OrderedJson(nullptr);
      // Decoding does not bound the coordinates, so each one is checked before it can reach
      // project.
      for (const auto& p : *decoded)
        if (std::fabs(p.first) <= 180.0 && std::fabs(p.second) <= 85.0) route.push_back(p);
    }
  }
  std::vector<Point> fit = points;
  if (start) fit.push_back(*start);
  fit.insert(fit.end(), route.begin(), route.end());
  if (fit.empty()) co_return OrderedJson(nullptr);

  // At 640 by 320 the margin is 57.6 pixels, which leaves 524.8 by 204.8 for the points. At the
  // smallest height, 80, the floor of 24 still leaves 32.
  const double margin = std::max(std::min(width, height) * 0.18, 24.0);
  const double usable_w = width - 2 * margin;
  const double usable_h = height - 2 * margin;
  auto spans = [&](int z) {
    double min_x = INFINITY, max_x = -INFINITY, min_y = INFINITY, max_y = -INFINITY;
    for (const auto& p : fit) {
      const Point w = project(p, z);
      min_x = std::min(min_x, w.first);
      max_x = std::max(max_x, w.first);
      min_y = std::min(min_y, w.second);
      max_y = std::max(max_y, w.second);
    }
    return std::array<double, 4>{min_x, max_x, min_y, max_y};
  };
  int zoom = 2;
  // Each step down halves the spans, so the first zoom that fits is the closest one. When none
  // fits down to 3, zoom 2 stays.
  for (int z = 17; z >= 3; --z) {
    auto s = spans(z);
    if (s[1] - s[0] <= usable_w && s[3] - s[2] <= usable_h) {
      zoom = z;
      break;
    }
  }
  // A lone point has no span and would fit at 17, so it is held to 15 to show some surroundings.
  if (fit.size() == 1) zoom = std::min(zoom, 15);
  const auto s = spans(zoom);
  const double left = (s[0] + s[1]) / 2 - width / 2;
  const double top = (s[2] + s[3]) / 2 - height / 2;
  const std::int64_t world = std::int64_t{1} << zoom;

  OrderedJson tiles = OrderedJson::array();
  std::vector<std::string> keys;
  // Rounding down matters left of or above the world's edge: a `left` of -100 must start at column
  // -1, where a plain cast would give 0 and leave a gap.
  for (auto row = static_cast<std::int64_t>(std::floor(top / 256)); row <= static_cast<std::int64_t>(std::floor((top + height) / 256)); ++row) {
    // Nothing lies beyond the top and bottom of the world, so those rows are skipped; columns wrap
    // round instead.
    if (row < 0 || row >= world) continue;
    for (auto col = static_cast<std::int64_t>(std::floor(left / 256)); col <= static_cast<std::int64_t>(std::floor((left + width) / 256)); ++col) {
      // Adding `world` mends the negative remainder: at zoom 3, column -1 becomes 7.
      const std::int64_t x = ((col % world) + world) % world;
      OrderedJson tile = OrderedJson::object();
      tile["z"] = zoom;
      tile["x"] = x;
      tile["y"] = row;
      // Uses the column before wrapping, so the tile lands where it is seen: column -1 with `left`
      // at -100 is placed at -156.
      tile["left"] = std::round(static_cast<double>(col) * 256 - left);
      tile["top"] = std::round(static_cast<double>(row) * 256 - top);
      tiles.push_back(std::move(tile));
      keys.push_back(fmt::format("{}/{}/{}", zoom, x, row));
    }
  }
  OrderedJson pins = OrderedJson::array();
  for (const auto& p : points) pins.push_back(project_to_image(p, zoom, left, top));
  OrderedJson route_px = OrderedJson::array();
  for (const auto& p : route) route_px.push_back(project_to_image(p, zoom, left, top));
  // Checked before any tile is requested.
  if (tiles.size() > kMaxTiles) co_return OrderedJson(nullptr);
  if (keys.empty()) co_return fail("OpenStreetMap sent no map.");

  // Every tile at once; the cache's lock is never held across a request.
  auto images = co_await fetch_map_tiles(&services, &cache, std::move(keys));
  bool any = false;
  for (std::size_t i = 0; i < images.size(); ++i) {
    // A tile that did not come stays in the layout without `src`; the map fails only when all are
    // missing.
    if (!images[i]) continue;
    tiles[i]["src"] = *images[i];
    any = true;
  }
  if (!any) co_return fail("OpenStreetMap sent no map.");
  OrderedJson layout = OrderedJson::object();
  layout["width"] = width;
  layout["height"] = height;
  layout["tiles"] = std::move(tiles);
  layout["pins"] = std::move(pins);
  layout["from"] = start ? project_to_image(*start, zoom, left, top) : OrderedJson(nullptr);
  layout["route"] = std::move(route_px);
  layout["numbered"] = point_count > 1;
  layout["attribution"] = "© OpenStreetMap";
  co_return layout;
}

}  // namespace qv::tools::cards
