#pragma once
// Hexadecimal digits as bytes: the reverse of `to_hex` (app/core/random.h), and one digit's
// value for the %XX escapes of addresses.

#include <optional>
#include <string>
#include <string_view>

namespace qv {

// 0-15 for a digit of either letter case; -1 for any other character.
constexpr int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of an even number of digits; none for an odd length or any other character.
std::optional<std::string> from_hex(std::string_view text);

}  // namespace qv
