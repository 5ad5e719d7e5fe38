/*
 * Turns bytes into base64 text and back for two alphabets that differ only in the digits for 62
 * and 63. One encoder and one decoder do the work, and the public functions choose the alphabet
 * and the padding. The standard decoder strips padding first, because the shared one refuses "="
 * like any other foreign character.
 */
#include "app/core/base64.h"

namespace qv {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift : {18, 12, 6, 0}) out.push_back(alphabet[(n >> shift) & 63]);
  }
  const std::size_t left = bytes.size() - i;
  if (left == 0) return out;
  // One left-over byte gives two characters, two give three. "M" (0x4D) becomes the indexes 19 and
  // 16, so "TQ", then "==" when padded.
  unsigned n = static_cast<unsigned char>(bytes[i]) << 16;
  if (left == 2) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
  out.push_back(alphabet[(n >> 18) & 63]);
  out.push_back(alphabet[(n >> 12) & 63]);
  if (left == 2) out.push_back(alphabet[(n >> 6) & 63]);
  if (pad) out.append(3 - left, '=');
  return out;
}

int value_of(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::optional<std::string> decode(std::string_view text, bool url) {
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  unsigned acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value_of(c, url);
    if (v < 0) return std::nullopt;
    // Bits already written out stay in acc and shift off its top; only the lowest `bits` bits are
    // still unread.
    acc = (acc << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Left-over bits must be zero, or two texts would decode alike.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // Padding counts only when it completes a group of four: "TQ==" and "TQ" both decode, "TQ=" does
  // not.
  if (text.size() % 4 == 0 && text.ends_with("==")) {
    text.remove_suffix(2);
  } else if (text.size() % 4 == 0 && text.ends_with('=')) {
    text.remove_suffix(1);
  }
  return decode(text, false);
}

std::optional<std::string> base64url_decode(std::string_view text) { return decode(text, true); }

std::string base64_encode(std::string_view bytes) { return encode(bytes, kStandard, true); }
std::string base64url_encode(std::string_view bytes) { return encode(bytes, kUrl, false); }

}  // namespace qv
