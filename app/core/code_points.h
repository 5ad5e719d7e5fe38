#pragma once
// Walking UTF-8 text one code point at a time, for splitters that stop at Unicode white space.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv {

// The code point that starts at byte `at` and its length in bytes; an invalid sequence gives
// value -1 over at least one byte.
struct CodePoint {
  std::int32_t value;
  std::size_t size;
};
CodePoint code_point_at(std::string_view text, std::size_t at);

// Whether the code point has the Unicode White_Space property.
bool is_unicode_space(std::int32_t code_point);

// Runs of Unicode white space become one space; the ends are trimmed.
std::string single_spaced(std::string_view text);

// Every bidirectional formatting character (U+061C, U+200E, U+200F, U+202A to U+202E and
// U+2066 to U+2069) written out as "[U+202E]", for texts a person approves: an override
// cannot make them read otherwise than they are.
std::string with_visible_direction_controls(std::string_view text);

}  // namespace qv
