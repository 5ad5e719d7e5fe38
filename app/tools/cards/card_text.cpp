/*
 * Cuts outside text down to printable characters, writes JSON values as the argument text of a
 * card statement, names weather codes, and checks and decodes the coordinates and route lines a
 * map is drawn from. The functions keep no state between calls. Route text should pass
 * is_encoded_polyline before it reaches decode_polyline, because the decoder subtracts 63 from
 * each byte without checking its range.
 */
#include <cmath>

#include "app/core/utf8.h"
#include "app/tools/cards/cards.h"

namespace qv::tools::cards {
bool is_plain_json_key(std::string_view key) {
  for (char c : key)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::string clean_card_text(std::string_view text, std::size_t limit) {
  std::string kept;
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size() && count < limit) {
    const unsigned char lead = static_cast<unsigned char>(text[i]);
    // The lead byte alone gives the character's length; a stray continuation byte (0x80 to 0xBF)
    // counts as one character. The next line shortens a sequence cut off by the end of the text,
    // so ch[1] is read only when it exists.
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (i + len > text.size()) len = text.size() - i;
    std::string_view ch = text.substr(i, len);
    i += len;
    std::uint32_t cp = lead;
    // C1 controls take two bytes in UTF-8, so only that length needs decoding: C2 85 gives (2 <<
    // 6) | 5 = 0x85 and is dropped. Longer sequences keep their lead byte, which lies above 0x9F
    // and passes.
    if (len == 2) cp = ((lead & 0x1F) << 6) | (static_cast<unsigned char>(ch[1]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) continue;
    kept.append(ch);
    // Only kept characters count towards the limit. Trimming comes last, so the result can be
    // shorter than `limit`.
    ++count;
  }
  return trim(kept);
}

std::string render_json_value_text(const OrderedJson& value) {
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = value.begin(); it != value.end(); ++it) {
      // Keys are written without quotes, so one with other characters is left out together with
      // its value.
      if (!is_plain_json_key(it.key())) continue;
      // A flag and not the position decides on the comma, since the first key may have been
      // skipped.
      if (!first) out += ", ";
      first = false;
      out += it.key();
      out += ": ";
      out += render_json_value_text(it.value());
    }
    return out + "}";
  }
  if (value.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += render_json_value_text(value[i]);
    }
    return out + "]";
  }
  return value.dump();
}

std::string_view weather_condition(std::int64_t code) {
  switch (code) {
    case 0: return "Clear sky";
    case 1: return "Mostly clear";
    case 2: return "Partly cloudy";
    case 3: return "Cloudy";
    case 45: case 48: return "Fog";
    case 51: case 53: case 55: case 56: case 57: return "Drizzle";
    case 61: case 63: case 66: return "Rain";
    case 65: case 67: return "Heavy rain";
    case 71: case 73: case 75: case 77: return "Snow";
    case 80: case 81: return "Showers";
    case 82: return "Heavy showers";
    case 85: case 86: return "Snow showers";
    case 95: case 96: case 99: return "Thunderstorm";
    default: return "Unknown";
  }
}

std::optional<std::pair<double, double>> point_from_json(const OrderedJson& value) {
  if (!value.is_object()) return std::nullopt;
  auto lon = value.find("lon");
  auto lat = value.find("lat");
  if (lon == value.end() || lat == value.end() || !lon->is_number() || !lat->is_number()) return std::nullopt;
  const double x = lon->get<double>();
  const double y = lat->get<double>();
  // The negated comparisons also turn away NaN, for which every ordered comparison is false.
  if (!(std::fabs(x) <= 180.0) || !(std::fabs(y) <= 85.0)) return std::nullopt;
  return std::pair{x, y};
}

bool is_encoded_polyline(std::string_view text) {
  if (text.empty() || text.size() > 3000) return false;
  for (char c : text)
    if (c < '?' || c > '~') return false;
  return true;
}

std::optional<std::vector<std::pair<double, double>>> decode_polyline(std::string_view text) {
  std::vector<std::pair<double, double>> out;
  std::int64_t lat = 0;
  std::int64_t lon = 0;
  std::size_t i = 0;
  auto next = [&](std::int64_t& into) {
    std::int64_t result = 0;
    int shift = 0;
    while (true) {
      // The shift limit ends an endless run of continuation bytes before the shift reaches the
      // width of 64 bits.
      if (i >= text.size() || shift > 60) return false;
      const std::int64_t b = static_cast<unsigned char>(text[i++]) - 63;
      result |= (b & 0x1F) << shift;
      shift += 5;
      if (b < 0x20) break;
    }
    // The lowest bit holds the sign: "A" is 2 and adds 1, "@" is 1 and adds ~0 = -1. In "_A" the
    // first byte only says that more follows, and 2 << 5 = 64 adds 32.
    into += (result & 1) ? ~(result >> 1) : (result >> 1);
    return true;
  };
  while (i < text.size()) {
    // Both sums run on from point to point, as each pair holds differences. A text that ends
    // inside a pair fails as a whole.
    if (!next(lat) || !next(lon)) return std::nullopt;
    out.emplace_back(static_cast<double>(lon) / 1e5, static_cast<double>(lat) / 1e5);
  }
  return out;
}

}  // namespace qv::tools::cards
