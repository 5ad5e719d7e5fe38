/*
 * Turns wire text into values and back for the channel adapters, and writes a connection's state
 * row. Form bodies are split into pairs first and percent-decoded piece by piece afterwards, and a
 * query lookup is a search over those same pairs. Base64 goes through a strict padded reading,
 * then an unpadded one, both ending in the same bit loop.
 */
#include "app/channels/common/adapter_helpers.h"

#include <algorithm>

#include "app/core/base64.h"
#include "app/core/hex.h"
#include "app/core/utf8.h"

namespace qv::channels {

namespace {

// Bytes are collected first and checked as UTF-8 once at the end, because one character may span
// several escapes, as in "%C3%A9". "a%20b" gives 2*16+0 = 32, a space; a cut-off "%2" stays as it
// is.
std::string form_decode(std::string_view text) {
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 && hex_digit_value(text[i + 2]) >= 0) {
      bytes += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
      i += 2;
    } else {
      bytes += c;
    }
  }
  return lossy_utf8(bytes);
}

int symbol_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Symbols without any "="; the bits past the last whole byte must be zero.
std::optional<std::string> decode_unpadded(std::string_view text) {
  // One symbol over carries only 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (char c : text) {
    const int v = symbol_value(c);
    if (v < 0) return std::nullopt;
    // Old bits shift out of the top of the unsigned buffer harmlessly, since only the lowest
    // `bits` are still needed. "QQ" is 16 and 16, so the buffer is 1040; 1040 >> 4 = 65 gives "A".
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((buffer >> bits) & 0xFF);
    }
  }
  // Refuses a second spelling of the same bytes: "QR" leaves 1041 & 15 = 1, so only "QQ" stands
  // for "A".
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::optional<std::string> decode_padded(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pads = 0;
  while (pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
  if (pads > 2) return std::nullopt;
  const std::string_view symbols = text.substr(0, text.size() - pads);
  // One "=" is due for three symbols over, two for two, none otherwise.
  const std::size_t over = symbols.size() % 4;
  // "QQ==" has 2 pads and 2 symbols over and passes; "QQQ==" fails already on its length of 5.
  if ((pads == 0 && over != 0) || (pads == 1 && over != 3) || (pads == 2 && over != 2)) return std::nullopt;
  return decode_unpadded(symbols);
}

}  // namespace

Result<void> save_connection_state(const ChannelsStore& store, std::string_view connection_id, const OrderedJson& state) {
  auto db = store.open();
  if (!db) return std::move(db).error();
  return db->run("UPDATE channel_connections SET state=?2 WHERE id=?1", connection_id, state.dump());
}

// Splitting happens before decoding, so an escaped "%26" or "%3D" stays inside its name or value.
// "a=1&&b" gives ("a", "1") and ("b", ""): empty pieces are skipped, and only the first "="
// separates.
std::vector<std::pair<std::string, std::string>> parse_form_pairs(std::string_view body) {
  const std::string text = lossy_utf8(body);
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) out.emplace_back(form_decode(piece), "");
    else out.emplace_back(form_decode(piece.substr(0, eq)), form_decode(piece.substr(eq + 1)));
  }
  return out;
}

std::optional<std::string> query_value(std::string_view query, std::string_view name) {
  for (auto& [key, value] : parse_form_pairs(query))
    if (key == name) return std::move(value);
  return std::nullopt;
}

std::optional<std::string> base64_decode_any(std::string_view text) {
  const std::string trimmed = trim(text);
  if (auto padded = decode_padded(trimmed)) return padded;
  // The fallback drops however many "=" trail, so "QQ=" is read as "QQ". The view points into
  // `trimmed`, which must outlive it.
  std::string_view symbols = trimmed;
  while (!symbols.empty() && symbols.back() == '=') symbols.remove_suffix(1);
  return decode_unpadded(symbols);
}

std::vector<std::string> split_text_2000_bytes(std::string_view text) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    // The lead byte gives the character's length. A stray continuation byte counts as 1, and the
    // clamp below keeps a character cut off at the end inside the text.
    std::size_t width = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    width = std::min(width, text.size() - i);
    // The cut falls before the character that would not fit: after 1999 ASCII bytes a 3-byte
    // character makes 2002, so the piece ends at 1999.
    if (i - start + width > 2000) {
      pieces.emplace_back(text.substr(start, i - start));
      start = i;
    }
    i += width;
  }
  if (start < text.size()) pieces.emplace_back(text.substr(start));
  return pieces;
}

// The user name must hold no ":", since the receiver splits the pair at the first one.
std::string basic_auth_header(std::string_view user, std::string_view password) {
  std::string joined(user);
  joined += ':';
  joined += password;
  return "Basic " + base64_encode(joined);
}

}  // namespace qv::channels
