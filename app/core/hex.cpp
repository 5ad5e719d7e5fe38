/*
 * Turns pairs of hex digits into bytes, high digit first; one bad digit voids the whole result.
 */
#include "app/core/hex.h"

namespace qv {

std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int high = hex_digit_value(text[i]);
    const int low = hex_digit_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // "4f" gives 4 * 16 + 15 = 79.
    out.push_back(static_cast<char>(high * 16 + low));
  }
  return out;
}

}  // namespace qv
