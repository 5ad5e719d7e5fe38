#include "app/core/utf8.h"

#include "app/core/code_points.h"

#include <algorithm>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <cstring>

namespace qv {

namespace {
// Steps over one code point at byte `i`; returns the code point or a negative value for
// an invalid sequence (which then spans at least one byte).
UChar32 next_cp(std::string_view s, std::size_t& i) {
  UChar32 c;
  auto len = static_cast<int32_t>(s.size());
  auto pos = static_cast<int32_t>(i);
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), pos, len, c);
  i = static_cast<std::size_t>(pos);
  return c;
}

// Unicode white space, without a call into ICU for ASCII.
bool is_space_at(UChar32 c) {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r');
  return u_isUWhiteSpace(c);
}
}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Most text is ASCII: eight bytes at a time until one has its high bit set.
    for (std::uint64_t word = 0; i + sizeof word <= s.size(); i += sizeof word) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ULL) != 0) break;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const auto in = [&](std::size_t k, unsigned lo, unsigned hi) { return k < s.size() && at(k) >= lo && at(k) <= hi; };
  const unsigned c = at(i);
  if (c >= 0xC2 && c <= 0xDF) return in(i + 1, 0x80, 0xBF) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    const unsigned lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned hi = c == 0xED ? 0x9F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned hi = c == 0xF4 ? 0x8F : 0xBF;
    return in(i + 1, lo, hi) && in(i + 2, 0x80, 0xBF) && in(i + 3, 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    std::size_t start = i;
    if (next_cp(s, i) < 0)
      out.append("\xEF\xBF\xBD");
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

std::size_t utf8_length(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) next_cp(s, i);
  return n;
}

std::string cut_chars(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < s.size(); ++n) next_cp(s, i);
  return std::string(s.substr(0, i));
}

std::string cut_chars_with(std::string_view s, std::size_t max_chars, std::string_view ellipsis) {
  std::string head = cut_chars(s, max_chars);
  if (head.size() < s.size()) head.append(ellipsis);
  return head;
}

std::string cut_utf16_units(std::string_view s, std::size_t max_units) {
  std::size_t i = 0, units = 0;
  while (i < s.size()) {
    std::size_t next = i;
    const UChar32 c = next_cp(s, next);
    const std::size_t add = c > 0xFFFF ? 2 : 1;
    if (units + add > max_units) break;
    units += add;
    i = next;
  }
  return std::string(s.substr(0, i));
}

std::string_view cut_bytes(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t end = max_bytes;
  // Back off continuation bytes so the cut lands before a lead byte.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

std::string to_lower(std::string_view s) {
  // ASCII lowers to ASCII in every locale's root mapping; only other text needs ICU.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    std::string out(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  const std::u16string wide = utf16_of(s);
  std::u16string lower(wide.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale is the root one: no language's special casing.
    const int32_t length = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()), wide.data(),
                                        static_cast<int32_t>(wide.size()), "", &status);
    lower.resize(static_cast<std::size_t>(length));
    if (status != U_BUFFER_OVERFLOW_ERROR) break;
  }
  std::string out(lower.size() * 3 + 1, '\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, lower.data(),
                     static_cast<int32_t>(lower.size()), 0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::u16string utf16_of(std::string_view s) {
  // A UTF-8 byte never makes more than one UTF-16 unit.
  std::u16string out(s.size() + 1, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strFromUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &length, s.data(), static_cast<int32_t>(s.size()),
                       0xFFFD, nullptr, &status);
  out.resize(U_SUCCESS(status) ? static_cast<std::size_t>(length) : 0);
  return out;
}

namespace {

// The end of `s` once the white space after `begin` is dropped. From the end back: a prompt
// can be long and only its last few characters are space. A code point begins at its lead
// byte whatever precedes it, so decoding from the lead found by stepping back over
// continuation bytes reads what a forward scan reads.
std::size_t end_before_space(std::string_view s, std::size_t begin) {
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t lead = end - 1;
    while (lead > begin && end - lead < 4 && (static_cast<unsigned char>(s[lead]) & 0xC0) == 0x80) --lead;
    std::size_t next = lead;
    const UChar32 c = next_cp(s, next);
    if (next != end || c < 0 || !is_space_at(c)) break;
    end = lead;
  }
  return end;
}

}  // namespace

std::string trim(std::string_view s) {
  std::size_t begin = s.size();
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    const UChar32 c = next_cp(s, i);
    if (c < 0 || !is_space_at(c)) {
      begin = at;
      break;
    }
  }
  if (begin >= s.size()) return {};
  const std::size_t end = end_before_space(s, begin);
  return std::string(s.substr(begin, end - begin));
}

std::string trim_end(std::string_view s) { return std::string(s.substr(0, end_before_space(s, 0))); }

CodePoint code_point_at(std::string_view text, std::size_t at) {
  std::size_t next = at;
  const UChar32 c = next_cp(text, next);
  return CodePoint{c < 0 ? -1 : c, next - at};
}

bool is_unicode_space(std::int32_t code_point) { return code_point >= 0 && is_space_at(code_point); }

std::string single_spaced(std::string_view text) {
  std::string out;
  bool gap = false;
  for (std::size_t i = 0; i < text.size();) {
    const CodePoint cp = code_point_at(text, i);
    if (is_unicode_space(cp.value)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, cp.size));
    }
    i += cp.size;
  }
  return out;
}

std::string with_visible_direction_controls(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    const CodePoint c = code_point_at(text, at);
    const std::size_t size = std::max<std::size_t>(c.size, 1);
    const std::int32_t v = c.value;
    if (v == 0x061C || v == 0x200E || v == 0x200F || (v >= 0x202A && v <= 0x202E) || (v >= 0x2066 && v <= 0x2069)) {
      out += "[U+";
      for (int shift = 12; shift >= 0; shift -= 4) out.push_back(kHex[(v >> shift) & 0xF]);
      out += ']';
    } else {
      out.append(text.substr(at, size));
    }
    at += size;
  }
  return out;
}

std::vector<std::string_view> split_white_space(std::string_view text) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t at = i;
    const UChar32 c = next_cp(text, i);
    if (c < 0 || !is_space_at(c)) continue;
    if (at > start) pieces.push_back(text.substr(start, at - start));
    start = i;
  }
  if (text.size() > start) pieces.push_back(text.substr(start));
  return pieces;
}

}  // namespace qv
