#include "app/core/secret_views.h"

#include <algorithm>
#include <array>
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
    const std::size_t close = s.find('}', i + 3);
    if (close == std::string_view::npos || close == i + 3 || close - i - 3 > 6) return std::nullopt;
    auto value = hex_at(s, i + 3, close - i - 3);
    if (!value || !scalar(*value)) return std::nullopt;
    return std::pair{utf8_of(*value), close + 1 - i};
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
    while (j < s.size() && j - digits_at < 8) {
      const int d = hex ? hex_digit_value(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
      if (d < 0) break;
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(d);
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
    else if (s[i] == '%')
      if (auto byte = hex_at(s, i + 1, 2)) decoded = std::pair{std::string(1, static_cast<char>(*byte)), std::size_t{3}};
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
  auto keep = [](const std::string& s, std::size_t i, const std::string& kept) {
    const char c = s[i];
    if (c != ':' && c != '-' && c != ',' && !is_space(c)) return true;
    return kept.empty() || hex_digit_value(kept.back()) < 0 || i + 1 >= s.size() || hex_digit_value(s[i + 1]) < 0;
  };
  auto fold = [](char c) { return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c; };
  return filtered(in, keep, fold);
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

void search(const Reading& r, const std::vector<std::string>& secrets, bool join_quoted, std::vector<TextSpan>& spans) {
  const Reading hex = hex_reading(r);
  const Reading runs = unwrapped(r);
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
    find_all(hex, lower_hex(secret), spans);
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

std::string redact_decoded_secrets(std::string_view text, const std::vector<std::string>& secrets, std::size_t keep) {
  keep = std::min(keep, text.size());
  std::vector<TextSpan> spans = decoded_secret_spans(text, secrets, false);
  std::sort(spans.begin(), spans.end());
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
  for (const auto& secret : secrets) longest = std::max(longest, secret.size() * 16);
  return longest;
}

}  // namespace qv
