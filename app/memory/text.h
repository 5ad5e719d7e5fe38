#pragma once
// Unicode text helpers shared by the memory area's text rules (internal to the area).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qv::memory::text {

// Code points are int32_t; a negative value marks an invalid UTF-8 sequence.
bool is_white_space(std::int32_t c);
// Alphabetic or numeric in the Unicode sense.
bool is_letter_or_digit(std::int32_t c);
bool is_alphabetic(std::int32_t c);

// Splits at runs of Unicode white space, drops empty pieces and joins with one space.
std::string collapse_whitespace(std::string_view text);
// The non-empty pieces between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);
// The pieces between characters for which `keep` is false, empty pieces included.
std::vector<std::string_view> split_where_not(std::string_view text, bool (*keep)(std::int32_t));
// `text` less its leading Unicode white space.
std::string_view trim_start(std::string_view text);

// The code point starting at byte `i` (advancing `i`), or the one ending before byte `i`.
std::int32_t next_code_point(std::string_view text, std::size_t& i);
std::int32_t previous_code_point(std::string_view text, std::size_t i);

bool contains(std::string_view text, std::string_view part);
bool starts_with_any(std::string_view text, const std::vector<std::string_view>& prefixes);
bool contains_any(std::string_view text, const std::vector<std::string_view>& parts);

}  // namespace qv::memory::text
