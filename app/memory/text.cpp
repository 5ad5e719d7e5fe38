/*
 * Walks UTF-8 text code point by code point with ICU and builds splitting, trimming and searching
 * on top of that. An invalid sequence comes back as a negative value, which the classifiers answer
 * with false, so it is neither white space nor a letter. The splitters return views into their
 * input, which must outlive them.
 */
#include "app/memory/text.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace qv::memory::text {

bool is_white_space(std::int32_t c) { return c >= 0 && u_isUWhiteSpace(c); }

bool is_alphabetic(std::int32_t c) { return c >= 0 && u_isUAlphabetic(c); }

// Takes in letter-like and other numbers too, such as "Ⅳ" and "²", not just decimal digits.
bool is_letter_or_digit(std::int32_t c) {
  if (c < 0) return false;
  if (u_isUAlphabetic(c)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

// Needs `i` below the size of the text. It moves on by at least one byte even over an invalid
// sequence, which is what ends the loops built on it.
std::int32_t next_code_point(std::string_view text, std::size_t& i) {
  UChar32 c;
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), pos, static_cast<int32_t>(text.size()), c);
  i = static_cast<std::size_t>(pos);
  return c;
}

std::int32_t previous_code_point(std::string_view text, std::size_t i) {
  // Nothing comes before the first byte; -1 lets callers treat the start of the text as a
  // boundary.
  if (i == 0) return -1;
  UChar32 c;
  auto pos = static_cast<int32_t>(i);
  U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, pos, c);
  return c;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (is_white_space(next_code_point(text, i))) {
      // For "a  b" the second space finds `at` equal to `start`, so no empty piece is added.
      if (at > start) pieces.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (auto piece : split_whitespace(text)) {
    if (!out.empty()) out += ' ';
    out.append(piece);
  }
  return out;
}

std::vector<std::string_view> split_where_not(std::string_view text, bool (*keep)(std::int32_t)) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    if (!keep(next_code_point(text, i))) {
      pieces.push_back(text.substr(start, at - start));
      start = i;
    }
  }
  // Runs unconditionally, so an empty text gives one empty piece and "a," gives "a" and "".
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    // `next` is a trial offset; `i` stays in front of the first character that is not white space.
    if (!is_white_space(next_code_point(text, next))) break;
    i = next;
  }
  return text.substr(i);
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

bool starts_with_any(std::string_view text, const std::vector<std::string_view>& prefixes) {
  for (auto p : prefixes)
    if (text.starts_with(p)) return true;
  return false;
}

bool contains_any(std::string_view text, const std::vector<std::string_view>& parts) {
  for (auto p : parts)
    if (contains(text, p)) return true;
  return false;
}

}  // namespace qv::memory::text
