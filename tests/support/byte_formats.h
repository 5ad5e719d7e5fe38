#pragma once
// Texts a test writes byte by byte, as a peer encoding a secret back would.

#include <string>
#include <string_view>

#include <fmt/format.h>

namespace qv::test {

// Each byte of `s` written by `format` (one fmt argument, the byte as an unsigned number).
inline std::string each_byte(std::string_view s, const char* format) {
  std::string out;
  for (unsigned char c : s) out += fmt::format(fmt::runtime(format), static_cast<unsigned>(c));
  return out;
}

}  // namespace qv::test
