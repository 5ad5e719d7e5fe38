#include "app/core/secret_views.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <optional>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "app/core/base64.h"
#include "app/core/hex.h"
#include "app/core/utf8.h"

namespace qv {
namespace {

// Each decoding may uncover another (a doubled percent-encoding, JSON inside a JSON string);
// past this many readings a text is more likely noise than a secret.
constexpr int kMaxReadings = 4;
// Base64 of a secret inside a longer text shares only its middle characters with the secret's
// own encoding; shorter middles would match ordinary words.
constexpr std::size_t kMinBase64Core = 6;
// The most digits one reference or code-point escape may spell, leading zeros included.
constexpr std::size_t kMaxDigits = 32;
// A byte list ("115, 107", "0x73 0x6b") reads as bytes only from this many numbers on.
constexpr std::size_t kMinListedBytes = 4;

// A reading of the text: its bytes, and for each byte the range of the original text it was
// read from.
struct Reading {
  std::string text;
  std::vector<std::uint32_t> from, to;

  void put(std::string_view bytes, std::uint32_t start, std::uint32_t end) {
    text.append(bytes);
    from.insert(from.end(), bytes.size(), start);
    to.insert(to.end(), bytes.size(), end);
  }
  // The bytes [a, b) of `source` as one piece of this reading.
  void put_from(const Reading& source, std::string_view bytes, std::size_t a, std::size_t b) {
    put(bytes, source.from[a], source.to[b - 1]);
  }
};

Reading original(std::string_view text) {
  Reading r;
  r.text = std::string(text);
  r.from.resize(text.size());
  r.to.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    r.from[i] = static_cast<std::uint32_t>(i);
    r.to[i] = static_cast<std::uint32_t>(i + 1);
  }
  return r;
}

// The number written by exactly `count` hex digits at `at`.
std::optional<std::uint32_t> hex_at(std::string_view s, std::size_t at, std::size_t count) {
  if (at + count > s.size()) return std::nullopt;
  std::uint32_t value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    const int d = hex_digit_value(s[i]);
    if (d < 0) return std::nullopt;
    value = value * 16 + static_cast<std::uint32_t>(d);
  }
  return value;
}

bool invisible(UChar32 c) { return u_hasBinaryProperty(c, UCHAR_DEFAULT_IGNORABLE_CODE_POINT) != 0; }

std::string utf8_of(std::uint32_t c) {
  std::string out;
  append_utf8(out, c);
  return out;
}

bool scalar(std::uint32_t c) { return c <= 0x10FFFF && !(c >= 0xD800 && c <= 0xDFFF); }

// The HTML references of the ASCII characters, the no-break space and the soft hyphen.
constexpr std::pair<std::string_view, std::string_view> kNamedReferences[] = {
    {"Tab", "\t"},      {"NewLine", "\n"},   {"excl", "!"},      {"quot", "\""},   {"QUOT", "\""},
    {"num", "#"},       {"dollar", "$"},     {"percnt", "%"},    {"amp", "&"},     {"AMP", "&"},
    {"apos", "'"},      {"lpar", "("},       {"rpar", ")"},      {"ast", "*"},     {"midast", "*"},
    {"plus", "+"},      {"comma", ","},      {"period", "."},    {"sol", "/"},     {"colon", ":"},
    {"semi", ";"},      {"lt", "<"},         {"LT", "<"},        {"equals", "="},  {"gt", ">"},
    {"GT", ">"},        {"quest", "?"},      {"commat", "@"},    {"lsqb", "["},    {"lbrack", "["},
    {"bsol", "\\"},     {"rsqb", "]"},       {"rbrack", "]"},    {"Hat", "^"},     {"lowbar", "_"},
    {"UnderBar", "_"},  {"grave", "`"},      {"DiacriticalGrave", "`"},            {"lcub", "{"},
    {"lbrace", "{"},    {"verbar", "|"},     {"vert", "|"},      {"VerticalLine", "|"},
    {"rcub", "}"},      {"rbrace", "}"},     {"nbsp", "\u00a0"}, {"NonBreakingSpace", "\u00a0"},
    {"shy", "\u00ad"},
};

// The escape at `i` of `s` (which starts with a backslash): its bytes and its length, or none.
std::optional<std::pair<std::string, std::size_t>> backslash_escape(std::string_view s, std::size_t i) {
  if (i + 1 >= s.size()) return std::nullopt;
  const char e = s[i + 1];
  if (e == 'u' && i + 2 < s.size() && s[i + 2] == '{') {
    // Leading zeros lengthen the writing, not the value.
    const std::size_t close = s.find('}', i + 3);
    if (close == std::string_view::npos || close == i + 3 || close - i - 3 > kMaxDigits) return std::nullopt;
    std::size_t first = i + 3;
    while (first + 1 < close && s[first] == '0') ++first;
    if (close - first > 6) return std::nullopt;
    auto value = hex_at(s, first, close - first);
    if (!value || !scalar(*value)) return std::nullopt;
    return std::pair{utf8_of(*value), close + 1 - i};
  }
  if (e >= '0' && e <= '7') {
    // A C octal escape: up to three digits, one byte.
    std::size_t j = i + 1;
    std::uint32_t value = 0;
    while (j < s.size() && j < i + 4 && s[j] >= '0' && s[j] <= '7') value = value * 8 + static_cast<std::uint32_t>(s[j++] - '0');
    if (value > 255) return std::nullopt;
    return std::pair{std::string(1, static_cast<char>(value)), j - i};
  }
  if (e == 'u') {
    auto unit = hex_at(s, i + 2, 4);
    if (!unit) return std::nullopt;
    if (*unit >= 0xD800 && *unit < 0xDC00 && i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u')
      if (auto low = hex_at(s, i + 8, 4); low && *low >= 0xDC00 && *low <= 0xDFFF)
        return std::pair{utf8_of(0x10000 + ((*unit - 0xD800) << 10) + (*low - 0xDC00)), std::size_t{12}};
    if (!scalar(*unit)) return std::nullopt;
    return std::pair{utf8_of(*unit), std::size_t{6}};
  }
  if (e == 'x') {
    auto byte = hex_at(s, i + 2, 2);
    if (!byte) return std::nullopt;
    return std::pair{std::string(1, static_cast<char>(*byte)), std::size_t{4}};
  }
  static constexpr std::string_view kSame = "\"\\/'";
  if (kSame.find(e) != std::string_view::npos) return std::pair{std::string(1, e), std::size_t{2}};
  static constexpr std::string_view kNamed = "nrtbf", kControl = "\n\r\t\b\f";
  if (auto at = kNamed.find(e); at != std::string_view::npos)
    return std::pair{std::string(1, kControl[at]), std::size_t{2}};
  return std::nullopt;
}

// The character reference at `i` of `s` (which starts with "&"): its bytes and its length.
std::optional<std::pair<std::string, std::size_t>> character_reference(std::string_view s, std::size_t i) {
  if (i + 2 < s.size() && s[i + 1] == '#') {
    const bool hex = s[i + 2] == 'x' || s[i + 2] == 'X';
    std::size_t j = i + (hex ? 3 : 2);
    std::uint32_t value = 0;
    const std::size_t digits_at = j;
    // Leading zeros may be many; a value past the last code point stops counting.
    while (j < s.size() && j - digits_at < kMaxDigits) {
      const int d = hex ? hex_digit_value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d), 0x110000);
      ++j;
    }
    if (j == digits_at || !scalar(value) || value == 0) return std::nullopt;
    if (j < s.size() && s[j] == ';') ++j;
    return std::pair{utf8_of(value), j - i};
  }
  const std::size_t semi = s.find(';', i + 1);
  if (semi == std::string_view::npos || semi - i > 20) return std::nullopt;
  const std::string_view name = s.substr(i + 1, semi - i - 1);
  for (const auto& [known, text] : kNamedReferences)
    if (known == name) return std::pair{std::string(text), semi + 1 - i};
  return std::nullopt;
}

// One more reading: every escape, percent-encoded byte and character reference decoded once,
// invisible characters dropped. False when nothing changed.
bool read_again(const Reading& in, Reading& out) {
  const std::string_view s = in.text;
  bool changed = false;
  auto put_decoded = [&](const std::string& bytes, std::size_t a, std::size_t b) {
    changed = true;
    if (bytes.empty()) return;
    UChar32 c = 0;
    int32_t at = 0;
    U8_NEXT(bytes.data(), at, static_cast<int32_t>(bytes.size()), c);
    if (c >= 0 && static_cast<std::size_t>(at) == bytes.size() && invisible(c)) return;
    out.put_from(in, bytes, a, b);
  };
  for (std::size_t i = 0; i < s.size();) {
    std::optional<std::pair<std::string, std::size_t>> decoded;
    if (s[i] == '\\') decoded = backslash_escape(s, i);
    else if (s[i] == '&') decoded = character_reference(s, i);
    else if (s[i] == '%' && i + 1 < s.size() && (s[i + 1] == 'u' || s[i + 1] == 'U')) {
      // JavaScript's escape(): "%u" and four hex digits.
      if (auto unit = hex_at(s, i + 2, 4); unit && scalar(*unit)) decoded = std::pair{utf8_of(*unit), std::size_t{6}};
    } else if (s[i] == '%') {
      if (auto byte = hex_at(s, i + 1, 2)) decoded = std::pair{std::string(1, static_cast<char>(*byte)), std::size_t{3}};
    } else if (s[i] == '=') {
      // Quoted-printable: "=" and two hex digits is a byte, "=" at a line's end joins lines.
      if (auto byte = hex_at(s, i + 1, 2)) decoded = std::pair{std::string(1, static_cast<char>(*byte)), std::size_t{3}};
      else if (s.substr(i + 1).starts_with("\r\n")) decoded = std::pair{std::string(), std::size_t{3}};
      else if (s.substr(i + 1).starts_with("\n")) decoded = std::pair{std::string(), std::size_t{2}};
    }
    if (decoded) {
      put_decoded(decoded->first, i, i + decoded->second);
      i += decoded->second;
      continue;
    }
    std::size_t len = static_cast<unsigned char>(s[i]) < 0x80 ? 1 : utf8_sequence_length(s, i);
    if (len == 0) len = 1;
    UChar32 c = 0;
    int32_t at = static_cast<int32_t>(i);
    U8_NEXT(s.data(), at, static_cast<int32_t>(s.size()), c);
    if (c >= 0x80 && invisible(c)) {
      changed = true;
    } else {
      out.put_from(in, s.substr(i, len), i, i + len);
    }
    i += len;
  }
  return changed;
}

// Keeps the bytes `keep` accepts, with `fold` applied to each.
template <typename Keep, typename Fold>
Reading filtered(const Reading& in, Keep keep, Fold fold) {
  Reading out;
  for (std::size_t i = 0; i < in.text.size(); ++i)
    if (keep(in.text, i, out.text)) out.put(std::string(1, fold(in.text[i])), in.from[i], in.to[i]);
  return out;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Quoted strings put together read as one: the closing quote, what joins them and the next
// opening quote are left out.
Reading joined(const Reading& in) {
  const std::string_view s = in.text;
  Reading out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == '"' || s[i] == '\'') && !out.text.empty()) {
      std::size_t j = i + 1;
      while (j < s.size() && (is_space(s[j]) || s[j] == ',' || s[j] == '+')) ++j;
      if (j > i + 1 && j < s.size() && s[j] == s[i] && j + 1 < s.size()) {
        i = j;
        continue;
      }
    }
    out.put(s.substr(i, 1), in.from[i], in.to[i]);
  }
  return out;
}

// Hex digits in one case, without the separators between the bytes ("74:6f", "74 6F").
Reading hex_reading(const Reading& in) {
  auto separator = [](char c) { return c == ':' || c == '-' || c == ',' || is_space(c); };
  // "0x" before a byte ("0x73 0x6b", "0x730x6b") is no part of it.
  auto prefix_at = [](const std::string& s, std::size_t i) {
    return i + 2 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X') && hex_digit_value(s[i + 2]) >= 0;
  };
  auto keep = [separator, prefix_at](const std::string& s, std::size_t i, const std::string& kept) {
    const char c = s[i];
    if (prefix_at(s, i)) return false;
    if ((c == 'x' || c == 'X') && i > 0 && prefix_at(s, i - 1)) return false;
    if (!separator(c)) return true;
    std::size_t next = i + 1;
    while (next < s.size() && separator(s[next])) ++next;
    if (prefix_at(s, next)) next += 2;
    return kept.empty() || hex_digit_value(kept.back()) < 0 || next >= s.size() || hex_digit_value(s[next]) < 0;
  };
  auto fold = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  // The digit after a "0x" carries it, so what replaces the byte leaves no "0x" behind.
  Reading out;
  std::optional<std::uint32_t> prefix_from;
  for (std::size_t i = 0; i < in.text.size(); ++i) {
    if (prefix_at(in.text, i)) prefix_from = in.from[i];
    if (!keep(in.text, i, out.text)) continue;
    out.put(std::string(1, fold(in.text[i])), prefix_from.value_or(in.from[i]), in.to[i]);
    prefix_from.reset();
  }
  return out;
}

// Base64 wrapped into lines reads as one run.
Reading unwrapped(const Reading& in) {
  return filtered(in, [](const std::string& s, std::size_t i, const std::string&) { return !is_space(s[i]); },
                  [](char c) { return c; });
}

std::string lower_hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The characters of base64 (and base64url) that only the secret's bytes decide, when it starts
// 0, 1 or 2 bytes into a group of three.
std::vector<std::string> base64_cores(std::string_view secret) {
  std::vector<std::string> out;
  for (std::size_t offset = 0; offset < 3; ++offset) {
    std::string padded(offset, '\0');
    padded.append(secret);
    padded.append(3, '\0');
    const std::string encoded = base64_encode(padded);
    const std::size_t first = (8 * offset + 5) / 6;
    const std::size_t end = 8 * (offset + secret.size()) / 6;
    if (end < first + kMinBase64Core) continue;
    std::string core = encoded.substr(first, end - first);
    out.push_back(core);
    for (char& c : core) c = c == '+' ? '-' : c == '/' ? '_' : c;
    if (out.back() != core) out.push_back(std::move(core));
  }
  return out;
}

void find_all(const Reading& r, std::string_view needle, std::vector<TextSpan>& spans) {
  if (needle.empty()) return;
  for (auto at = r.text.find(needle); at != std::string::npos; at = r.text.find(needle, at + 1))
    spans.emplace_back(r.from[at], r.to[at + needle.size() - 1]);
}

// UTF-16 of ASCII read as bytes: every NUL left out.
Reading without_nuls(const Reading& in) {
  // Each character carries the NULs beside it, so what replaces it leaves none of them.
  const std::string& s = in.text;
  Reading out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\0') continue;
    std::size_t a = i, b = i + 1;
    if (a > 0 && s[a - 1] == '\0') --a;
    if (b < s.size() && s[b] == '\0') ++b;
    out.put(s.substr(i, 1), in.from[a], in.to[b - 1]);
  }
  return out;
}

// The number written at `at`: decimal of at most three digits, or "0x" and one or two hex
// digits; a byte, its length, or none.
std::optional<std::pair<char, std::size_t>> listed_byte(std::string_view s, std::size_t at) {
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  const bool hex = s.substr(at).starts_with("0x") || s.substr(at).starts_with("0X");
  if (!hex && at > 0 && (std::isalnum(static_cast<unsigned char>(s[at - 1])) != 0)) return std::nullopt;
  std::size_t end = at;
  std::uint32_t value = 0;
  if (hex) {
    end = at + 2;
    while (end < s.size() && end < at + 4 && hex_digit_value(s[end]) >= 0)
      value = value * 16 + static_cast<std::uint32_t>(hex_digit_value(s[end++]));
    if (end == at + 2) return std::nullopt;
  } else {
    while (end < s.size() && end < at + 3 && digit(s[end])) value = value * 10 + static_cast<std::uint32_t>(s[end++] - '0');
    if (end == at || value > 255) return std::nullopt;
  }
  if (end < s.size() && (std::isalnum(static_cast<unsigned char>(s[end])) != 0) && !s.substr(end).starts_with("0x"))
    return std::nullopt;
  return std::pair{static_cast<char>(value), end - at};
}

bool list_separator(char c) { return c == ',' || c == ';' || is_space(c); }

// Byte lists read as their bytes: "115, 107, 45" (String.fromCharCode, a byte array) and
// "0x73, 0x6b" or "0x730x6b"; the separators between the numbers are left out. Everything
// else stays as it is.
Reading byte_lists(const Reading& in) {
  const std::string_view s = in.text;
  Reading out;
  for (std::size_t i = 0; i < s.size();) {
    struct Listed {
      std::size_t start, end;  // the number's [start, end)
      char byte;
    };
    std::vector<Listed> run;
    for (std::size_t j = i; auto byte = listed_byte(s, j);) {
      run.push_back({j, j + byte->second, byte->first});
      j += byte->second;
      while (j < s.size() && list_separator(s[j])) ++j;
    }
    if (run.size() < kMinListedBytes) {
      out.put(s.substr(i, 1), in.from[i], in.to[i]);
      ++i;
      continue;
    }
    for (const auto& number : run) out.put(std::string(1, number.byte), in.from[number.start], in.to[number.end - 1]);
    i = run.back().end;
  }
  return out;
}

// The secret's UTF-16 bytes, in either order.
std::string utf16_bytes(std::string_view secret, bool little_end) {
  std::string out;
  for (char16_t unit : utf16_of(secret)) {
    const char lo = static_cast<char>(unit & 0xFF), hi = static_cast<char>(unit >> 8);
    out += little_end ? lo : hi;
    out += little_end ? hi : lo;
  }
  return out;
}

void search(const Reading& r, const std::vector<std::string>& secrets, bool join_quoted, std::vector<TextSpan>& spans) {
  const Reading hex = hex_reading(r);
  const Reading runs = unwrapped(r);
  const Reading wide = without_nuls(r);
  const Reading listed = byte_lists(r);
  std::optional<Reading> together;
  if (join_quoted) together = joined(r);
  const std::array<const Reading*, 2> plain_readings{&r, together ? &*together : nullptr};
  for (const auto& secret : secrets) {
    if (secret.empty()) continue;
    // A form writes a space as "+".
    std::string plus = secret;
    for (char& c : plus) c = c == ' ' ? '+' : c;
    for (const Reading* plain : plain_readings) {
      if (plain == nullptr) continue;
      find_all(*plain, secret, spans);
      if (plus != secret) find_all(*plain, plus, spans);
    }
    if (wide.text.size() != r.text.size()) find_all(wide, secret, spans);
    find_all(listed, secret, spans);
    find_all(hex, lower_hex(secret), spans);
    find_all(hex, lower_hex(utf16_bytes(secret, true)), spans);
    find_all(hex, lower_hex(utf16_bytes(secret, false)), spans);
    for (const auto& core : base64_cores(secret)) find_all(runs, core, spans);
  }
}

}  // namespace

std::vector<TextSpan> decoded_secret_spans(std::string_view text, const std::vector<std::string>& secrets,
                                           bool join_quoted) {
  std::vector<TextSpan> spans;
  Reading reading = original(text);
  for (int n = 0;; ++n) {
    search(reading, secrets, join_quoted, spans);
    if (n + 1 == kMaxReadings) break;
    Reading next;
    if (!read_again(reading, next)) break;
    reading = std::move(next);
  }
  return spans;
}

namespace {

// A kept text that ends in this much of a secret's start shows too much of it.
constexpr std::size_t kMinCutPrefix = 4;

// Where the kept text, read as a reader reads it, ends with the start of a secret: the start
// of that writing in the kept text, however long its padding; none when it does not.
std::optional<std::size_t> cut_writing_start(std::string_view kept, const std::vector<std::string>& secrets) {
  std::optional<std::size_t> earliest;
  Reading reading = original(kept);
  for (int n = 0;; ++n) {
    const std::string_view read = reading.text;
    for (const auto& secret : secrets) {
      if (secret.size() <= kMinCutPrefix) continue;
      for (std::size_t k = std::min(secret.size() - 1, read.size()); k >= kMinCutPrefix; --k)
        if (read.ends_with(std::string_view(secret).substr(0, k))) {
          const std::size_t start = reading.from[read.size() - k];
          earliest = earliest ? std::min(*earliest, start) : start;
          break;
        }
    }
    if (n + 1 == kMaxReadings) break;
    Reading next;
    if (!read_again(reading, next)) break;
    reading = std::move(next);
  }
  return earliest;
}

}  // namespace

std::string redact_decoded_secrets(std::string_view text, const std::vector<std::string>& secrets, std::size_t keep) {
  keep = std::min(keep, text.size());
  std::vector<TextSpan> spans = decoded_secret_spans(text, secrets, false);
  std::sort(spans.begin(), spans.end());
  // A writing the cut goes through that runs on past what was read (padded as it may be)
  // loses what it shows before the cut; one found whole goes as every other.
  if (keep < text.size())
    if (auto start = cut_writing_start(text.substr(0, keep), secrets))
      if (std::none_of(spans.begin(), spans.end(),
                       [&](const TextSpan& span) { return span.first <= *start && span.second > *start; }))
        keep = *start;
  std::string out;
  std::size_t at = 0;
  for (const auto& [start, end] : spans) {
    if (end <= at) continue;
    if (start >= keep && start >= at) break;
    out.append(text.substr(at, std::max(start, at) - at));
    if (start >= at) out += "[redacted]";
    at = end;
  }
  if (at < keep) out.append(text.substr(at, keep - at));
  return out;
}

std::size_t longest_secret_writing(const std::vector<std::string>& secrets) {
  std::size_t longest = 0;
  for (const auto& secret : secrets) longest = std::max(longest, secret.size() * (kMaxDigits + 8));
  return longest;
}

}  // namespace qv
