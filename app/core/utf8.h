#pragma once
// UTF-8 text helpers. Counting and cutting are by Unicode code points, never bytes, so a
// cut never splits a character.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

bool is_valid_utf8(std::string_view bytes);

// The bytes of the valid UTF-8 sequence that starts at `bytes[i]` (a byte of 0x80 or more),
// or 0 when it is not one: no overlong forms, no surrogates, nothing past U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i);

// Decodes bytes as UTF-8, replacing each invalid sequence with U+FFFD.
std::string lossy_utf8(std::string_view bytes);

// Number of code points (invalid bytes count one each).
std::size_t utf8_length(std::string_view text);

// The first `max_chars` code points of `text`.
std::string cut_chars(std::string_view text, std::size_t max_chars);

// Like cut_chars, with `ellipsis` appended when something was cut.
std::string cut_chars_with(std::string_view text, std::size_t max_chars, std::string_view ellipsis);

// The first code points of `text` that fit in `max_units` UTF-16 units (a character beyond
// U+FFFF takes two), as a Windows text buffer of that size holds them.
std::string cut_utf16_units(std::string_view text, std::size_t max_units);

// The longest prefix of `text` of at most `max_bytes` bytes that ends on a character boundary.
std::string_view cut_bytes(std::string_view text, std::size_t max_bytes);

// Lower-cases with full Unicode case mapping (root locale).
std::string to_lower(std::string_view text);

// `text` in UTF-16, for ICU, with each invalid sequence as U+FFFD.
std::u16string utf16_of(std::string_view text);

// Appends the UTF-8 bytes of the code point `c` (at most U+10FFFF).
void append_utf8(std::string& out, char32_t c);

// Trims Unicode white space at both ends.
std::string trim(std::string_view text);
// Trims Unicode white space at the end only.
std::string trim_end(std::string_view text);

// The pieces of `text` between runs of Unicode white space, none of them empty.
std::vector<std::string_view> split_white_space(std::string_view text);

}  // namespace qv
