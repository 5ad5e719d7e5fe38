#pragma once
// Text helpers for protocol text (names, schemes, hosts, headers), where Unicode case rules
// must not apply.

#include <string>
#include <string_view>
#include <vector>

namespace qv {

// `text` with only the ASCII letters A-Z lower-cased.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Equal when ASCII letters are compared without their case.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
    const char y = b[i] >= 'A' && b[i] <= 'Z' ? static_cast<char>(b[i] - 'A' + 'a') : b[i];
    if (x != y) return false;
  }
  return true;
}

// The words of `text` between runs of ASCII white space (space, tab, line breaks, form feed,
// vertical tab); none for a blank text.
inline std::vector<std::string> ascii_words(std::string_view text) {
  std::vector<std::string> out;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  for (std::size_t i = 0; i < text.size();) {
    while (i < text.size() && blank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !blank(text[i])) ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

// `text` without the slashes it ends with (a base address before a path is joined to it).
inline std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// Every occurrence of `needle` replaced by `with`, left to right, never inside a replacement;
// an empty needle changes nothing.
inline void replace_every(std::string& text, std::string_view needle, std::string_view with) {
  if (needle.empty()) return;
  for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + with.size()))
    text.replace(at, needle.size(), with);
}

// The text in double quotes with `"`, `\\`, line breaks and tabs escaped by a backslash and
// other control characters as \u{hex}, the way a debug print shows a string; bytes that are
// not UTF-8 show as U+FFFD.
std::string debug_quoted(std::string_view text);

}  // namespace qv
